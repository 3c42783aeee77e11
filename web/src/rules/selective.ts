// Choosing which drive folders live on this computer: the folder tree built
// from `drive_folders`, and how a click on a box changes the list of folders
// left out (`selective_set`). A folder is on the computer unless it or a
// folder above it is left out.

// One folder of the drive as `drive_folders` answers it.
export interface DriveFolder {
  path: string;
  size: number;
  files: number;
}

export interface FolderNode {
  path: string;
  name: string;
  // Null for a folder the drive no longer has (still left out) and for a
  // group such as «Файлы компании» that cannot be chosen itself.
  size: number | null;
  selectable: boolean;
  children: FolderNode[];
}

function parentOf(path: string): string | null {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? null : path.slice(0, slash);
}

export function isAtOrBelow(path: string, folder: string): boolean {
  return path === folder || path.startsWith(`${folder}/`);
}

// The tree of the drive's folders and of the folders left out; parents the
// list does not name (the company group) become groups without a box.
export function folderTree(folders: DriveFolder[], excluded: string[]): FolderNode[] {
  const nodes = new Map<string, FolderNode>();
  const roots: FolderNode[] = [];
  const add = (path: string, size: number | null, selectable: boolean): FolderNode => {
    const known = nodes.get(path);
    if (known) {
      if (selectable) {
        known.selectable = true;
        known.size = size;
      }
      return known;
    }
    const node: FolderNode = { path, name: path.slice(path.lastIndexOf('/') + 1), size, selectable, children: [] };
    nodes.set(path, node);
    const parent = parentOf(path);
    if (parent === null) roots.push(node);
    else add(parent, null, false).children.push(node);
    return node;
  };
  for (const folder of folders) add(folder.path, folder.size, true);
  for (const path of excluded) if (!nodes.get(path)?.selectable) add(path, null, true);
  const byName = (a: FolderNode, b: FolderNode) => a.name.localeCompare(b.name, 'ru');
  const sort = (list: FolderNode[]) => {
    list.sort(byName);
    for (const node of list) sort(node.children);
  };
  sort(roots);
  return roots;
}

export type Check = 'on' | 'off' | 'some';

export function checkOf(path: string, excluded: string[]): Check {
  if (excluded.some((folder) => isAtOrBelow(path, folder))) return 'off';
  if (excluded.some((folder) => folder.startsWith(`${path}/`))) return 'some';
  return 'on';
}

function find(roots: FolderNode[], path: string): FolderNode | undefined {
  for (const node of roots) {
    if (node.path === path) return node;
    if (path.startsWith(`${node.path}/`)) return find(node.children, path);
  }
  return undefined;
}

// The list after a click on the box of `path`. Ticked: the folder is left
// out, and whatever below it was left out is folded into it. Partly ticked:
// everything below comes back. Unticked: the folder and everything below
// comes back; when a folder above it was left out, that one comes back too,
// with its other folders left out instead.
export function toggle(roots: FolderNode[], excluded: string[], path: string): string[] {
  const check = checkOf(path, excluded);
  if (check === 'on') return [...excluded, path].sort();
  if (check === 'some') return excluded.filter((folder) => !isAtOrBelow(folder, path));
  const above = excluded.find((folder) => isAtOrBelow(path, folder));
  const next = excluded.filter((folder) => !isAtOrBelow(folder, path) && folder !== above);
  if (above && above !== path) {
    // Walk from the folder left out down to the one ticked, leaving out the
    // other folders at each step.
    let at = find(roots, above);
    while (at && at.path !== path) {
      const step = at.children.find((child) => isAtOrBelow(path, child.path));
      for (const child of at.children) if (child !== step && child.selectable) next.push(child.path);
      at = step;
    }
  }
  return next.sort();
}
