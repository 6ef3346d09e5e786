// The commands each block declares, as /blocks.json lists them, for the pages' help:
// which a client may send, and which need the control token.

// Map from a block's path (or name, for blocks without one) to its declared commands.
export function commandsByBlock(types) {
  const byBlock = new Map();
  for (const type of Array.isArray(types) ? types : []) {
    for (const block of Array.isArray(type?.blocks) ? type.blocks : []) {
      const key = block?.path || block?.name;
      if (typeof key !== 'string' || key === '') continue;
      const commands = (Array.isArray(block.commands) ? block.commands : [])
        .filter((c) => typeof c?.name === 'string')
        .map((c) => ({ name: c.name, access: typeof c.access === 'string' ? c.access : 'control' }));
      byBlock.set(key, commands);
    }
  }
  return byBlock;
}

// One line of help: "commands: get_data, reset (token), ..."; reads need no token.
export function commandsText(commands) {
  if (!Array.isArray(commands) || commands.length === 0) return 'takes no commands';
  return `commands: ${commands.map((c) => (c.access === 'read' ? c.name : `${c.name} (token)`)).join(', ')}`;
}
