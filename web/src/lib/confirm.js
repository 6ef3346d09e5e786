// A confirmation asked in the page (not window.confirm, which stops the page's polling
// while it waits): the question, what will happen, and the dangers in red. Resolves true
// when confirmed; Escape or Cancel declines.

import { el, button } from './ui.js';

export function confirmAction({ title, lines = [], dangers = [], confirmLabel = 'Confirm' }) {
  return new Promise((resolve) => {
    const dialog = el('dialog', { class: 'confirm', dataset: { danger: dangers.length > 0 ? 'true' : 'false' } });
    let answered = false;
    const finish = (yes) => {
      if (answered) return;
      answered = true;
      dialog.close();
      dialog.remove();
      resolve(yes);
    };
    // Element.append writes a null as the text "null": the parts are filtered first.
    dialog.append(...[
      el('h3', {}, title),
      lines.length > 0 ? el('ul', {}, lines.map((l) => el('li', {}, l))) : null,
      dangers.length > 0 ? el('ul', { class: 'dangers' }, dangers.map((d) => el('li', { class: 'danger' }, d))) : null,
      el('div', { class: 'buttons' },
        button('Cancel', () => finish(false), { class: 'confirm-no' }),
        button(dangers.length > 0 ? `${confirmLabel} anyway` : confirmLabel, () => finish(true), { class: 'danger armed confirm-yes' })),
    ].filter((part) => part !== null));
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); finish(false); });
    document.body.append(dialog);
    dialog.showModal();
    dialog.querySelector('.confirm-no').focus();
  });
}
