// The server's alarm list (get_state "alarms") as the banner shows it: what needs a
// look first, and which alarms are new since the last look (for the optional sound).

const RANK = { error: 0, warning: 1 };

// Active and unacknowledged first, errors before warnings, then the latest first.
export function sortAlarms(list) {
  const alarms = Array.isArray(list) ? list.filter((a) => a && typeof a.id === 'string') : [];
  const key = (a) => [a.acknowledged ? 1 : 0, a.active ? 0 : 1, RANK[a.level] ?? 2];
  return alarms.slice().sort((a, b) => {
    const ka = key(a), kb = key(b);
    for (let i = 0; i < ka.length; i += 1) if (ka[i] !== kb[i]) return ka[i] - kb[i];
    return String(b.last ?? '').localeCompare(String(a.last ?? ''));
  });
}

// Alarms of `next` raised since `prev` (new ids, or a higher count), still unacknowledged.
export function newlyRaised(prev, next) {
  const seen = new Map((Array.isArray(prev) ? prev : []).map((a) => [a.id, Number(a.count) || 0]));
  return (Array.isArray(next) ? next : []).filter((a) => a && a.active && !a.acknowledged
    && (Number(a.count) || 0) > (seen.get(a.id) ?? 0));
}

// The banner's one-line summary: "2 alarms (1 error)"; '' when nothing wants a look.
export function alarmSummary(list) {
  const open = (Array.isArray(list) ? list : []).filter((a) => a && !a.acknowledged);
  if (open.length === 0) return '';
  const errors = open.filter((a) => a.level === 'error' && a.active).length;
  return `${open.length} alarm${open.length === 1 ? '' : 's'}${errors > 0 ? ` (${errors} error${errors === 1 ? '' : 's'})` : ''}`;
}
