// The dialog «Выбрать папки»: the drive's folder tree with a box and the size
// of each folder; unticked folders stay on the drive and leave this computer.
import { ChevronDown, ChevronRight } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, errorText } from '../backend';
import { formatSize } from '../rules/format';
import { checkOf, folderTree, toggle, type DriveFolder, type FolderNode } from '../rules/selective';
import '../styles/select-folders.css';
import { Button, ErrorLine } from './ui';

// Trees up to this many folders open whole; larger ones open at the top.
const OPEN_WHOLE = 40;

function allPaths(nodes: FolderNode[]): string[] {
  return nodes.flatMap((node) => [node.path, ...allPaths(node.children)]);
}

function FolderRow({
  node,
  excluded,
  open,
  onToggle,
  onOpen,
}: {
  node: FolderNode;
  excluded: string[];
  open: Set<string>;
  onToggle: (path: string) => void;
  onOpen: (path: string) => void;
}) {
  const check = checkOf(node.path, excluded);
  const expanded = open.has(node.path);
  const Chevron = expanded ? ChevronDown : ChevronRight;
  return (
    <li>
      <div class="folder-row">
        {node.children.length > 0 ? (
          <button
            type="button"
            class="folder-open"
            aria-label={expanded ? `Свернуть ${node.name}` : `Развернуть ${node.name}`}
            aria-expanded={expanded}
            onClick={() => onOpen(node.path)}
          >
            <Chevron size={16} aria-hidden="true" />
          </button>
        ) : (
          <span class="folder-open" />
        )}
        {node.selectable ? (
          <label class="folder-check">
            <input
              type="checkbox"
              checked={check === 'on'}
              ref={(box) => {
                if (box) box.indeterminate = check === 'some';
              }}
              onChange={() => onToggle(node.path)}
            />
            <span class="folder-name">{node.name}</span>
          </label>
        ) : (
          <span class="folder-check folder-group">{node.name}</span>
        )}
        <span class="small muted folder-size">
          {node.size === null ? (node.selectable ? 'нет на диске' : '') : formatSize(node.size)}
        </span>
      </div>
      {expanded && node.children.length > 0 && (
        <ul class="folder-tree">
          {node.children.map((child) => (
            <FolderRow key={child.path} node={child} excluded={excluded} open={open} onToggle={onToggle} onOpen={onOpen} />
          ))}
        </ul>
      )}
    </li>
  );
}

export function SelectFoldersDialog({ onClose }: { onClose: () => void }) {
  const [tree, setTree] = useState<FolderNode[] | null>(null);
  const [excluded, setExcluded] = useState<string[]>([]);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    Promise.all([call<DriveFolder[]>('drive_folders'), call<{ excluded: string[] }>('selective_state')]).then(
      ([folders, state]) => {
        if (!live.current) return;
        const built = folderTree(folders, state.excluded);
        const paths = allPaths(built);
        setOpen(new Set(paths.length <= OPEN_WHOLE ? paths : built.map((node) => node.path)));
        setExcluded(state.excluded);
        setTree(built);
      },
      (failure) => live.current && setError(errorText(failure)),
    );
    return () => {
      live.current = false;
    };
  }, []);

  function flip(path: string) {
    setOpen((current) => {
      const next = new Set(current);
      if (!next.delete(path)) next.add(path);
      return next;
    });
  }

  async function save() {
    setSaving(true);
    setError('');
    try {
      await call('selective_set', { excluded });
      if (live.current) onClose();
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setSaving(false);
    }
  }

  return (
    <div class="overlay">
      <div class="dialog select-folders" role="dialog" aria-modal="true" aria-labelledby="select-folders-title">
        <h2 id="select-folders-title">Выбрать папки</h2>
        <p class="small muted">
          Отмеченные папки есть на этом компьютере. Снятые остаются на диске, а с компьютера убираются — удалением это не
          считается.
        </p>
        {!tree && !error && <p class="muted">Загружаем папки диска…</p>}
        {tree && tree.length === 0 && <p class="muted">На диске пока нет папок</p>}
        {tree && tree.length > 0 && (
          <ul class="folder-tree folder-tree-top">
            {tree.map((node) => (
              <FolderRow
                key={node.path}
                node={node}
                excluded={excluded}
                open={open}
                onToggle={(path) => setExcluded((current) => toggle(tree, current, path))}
                onOpen={flip}
              />
            ))}
          </ul>
        )}
        <ErrorLine text={error} />
        <div class="dialog-buttons">
          <Button kind="text" onClick={onClose}>
            Отмена
          </Button>
          {tree && (
            <Button kind="primary" disabled={saving} onClick={() => void save()}>
              Сохранить
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
