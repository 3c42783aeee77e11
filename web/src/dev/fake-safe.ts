// The Safe of the local preview: an unlocked-by-phrase tree in memory.
// Phrase «сейф» opens it; anything else is refused as the program does.
// A deletion here only removes; the caller asks for its confirmation.
import type { Answer } from '../backend';
import type { SafeItem, SafeListing } from '../types';

type Handler = (args: Record<string, unknown>) => Promise<Answer> | Answer;

const ok = (result: unknown = null): Answer => ({ ok: true, result });
const fail = (error: unknown): Answer => ({ ok: false, error });

interface Node extends SafeItem {
  parent: number;
}

export function fakeSafe(enabled: boolean): Record<string, Handler> {
  const ROOT = 1;
  let open = false;
  let next = 10;
  const nodes: Node[] = [
    { id: 2, parent: ROOT, kind: 'folder', name: 'Паспорта', size: 0, stored_size: 0, updated_at: '2026-11-02' },
    { id: 3, parent: ROOT, kind: 'file', name: 'Пароли.kdbx', size: 48_213, stored_size: 48_301, updated_at: '2026-11-30' },
    { id: 4, parent: 2, kind: 'file', name: 'Скан паспорта.pdf', size: 1_830_114, stored_size: 1_830_258, updated_at: '2026-10-12' },
  ];
  const closed = () => fail({ code: 'vault_locked', message: '«Сейф» закрыт' });
  const listing = (folder: number): SafeListing => {
    const path = [];
    for (let at = nodes.find((n) => n.id === folder); at; at = nodes.find((n) => n.id === at?.parent)) {
      path.unshift({ id: at.id, name: at.name });
    }
    return { folder_id: folder, root_id: ROOT, path, items: nodes.filter((n) => n.parent === folder) };
  };
  const add = (parent: number, kind: string, name: string, size = 0) =>
    nodes.push({ id: next++, parent, kind, name, size, stored_size: size + 88, updated_at: '2026-12-13' });

  return {
    safe_state: () => ok({ enabled, open }),
    safe_unlock(args) {
      if (args.secret !== 'сейф') return fail('Неверная фраза');
      open = true;
      return ok();
    },
    safe_lock() {
      open = false;
      return ok();
    },
    safe_list: (args) => (open ? ok(listing(Number(args.folderId ?? ROOT))) : closed()),
    safe_mkdir(args) {
      if (!open) return closed();
      add(Number(args.folderId), 'folder', String(args.name));
      return ok();
    },
    safe_rename(args) {
      if (!open) return closed();
      const node = nodes.find((n) => n.id === args.nodeId);
      if (node) node.name = String(args.name);
      return ok();
    },
    safe_delete(args) {
      if (!open) return closed();
      const gone = args.nodeIds as number[];
      for (let i = nodes.length - 1; i >= 0; --i) if (gone.includes(nodes[i].id)) nodes.splice(i, 1);
      return ok();
    },
    safe_upload(args) {
      if (!open) return closed();
      const paths = args.paths as string[];
      for (const path of paths) add(Number(args.folderId), 'file', path.split('/').pop() ?? path, 1024);
      return ok(paths.length);
    },
    safe_download: (args) => (open ? ok(`${String(args.folder)}/${String(args.name)}`) : closed()),
  };
}
