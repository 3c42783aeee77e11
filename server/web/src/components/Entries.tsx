// Pieces the drive's file list and the open «Сейф» share: breadcrumbs, the
// table of entries with a folder opened by a click on its name, the upload
// button with its hidden file input, and dropping files on the list.
import type { ComponentChildren } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { Button } from '../../../../web/src/components/ui';

export interface Crumb {
  label: string;
  open: () => void;
}

// The last crumb is where the user is, so it is not a button.
export function Crumbs({ crumbs }: { crumbs: Crumb[] }) {
  return (
    <nav class="crumbs" aria-label="Путь">
      {crumbs.map((crumb, n) =>
        n === crumbs.length - 1 ? (
          <span class="crumb crumb-here" key={n}>{crumb.label}</span>
        ) : (
          <button type="button" class="crumb" key={n} onClick={crumb.open}>
            {crumb.label}
          </button>
        ),
      )}
    </nav>
  );
}

export function EntriesTable({ children }: { children: ComponentChildren }) {
  return (
    <table class="entries">
      <thead>
        <tr>
          <th>Имя</th>
          <th>Размер</th>
          <th>Изменён</th>
          <th>
            <span class="visually-hidden">Действия</span>
          </th>
        </tr>
      </thead>
      <tbody>{children}</tbody>
    </table>
  );
}

export function EntryName({ kind, name, onOpen }: { kind: string; name: string; onOpen: () => void }) {
  return kind === 'folder' ? (
    <button type="button" class="entry-name" onClick={onOpen}>
      {name}
    </button>
  ) : (
    <span class="entry-name">{name}</span>
  );
}

export function UploadButton({ disabled = false, onFiles }: { disabled?: boolean; onFiles: (files: File[]) => void }) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <>
      <Button kind="primary" disabled={disabled} onClick={() => input.current?.click()}>
        Загрузить файлы
      </Button>
      <input ref={input} type="file" multiple class="visually-hidden" data-upload
        onChange={(e) => {
          const field = e.currentTarget;
          if (field.files?.length) onFiles(Array.from(field.files));
          field.value = '';
        }} />
    </>
  );
}

// Handlers for a list that takes dropped files while `enabled`, and whether
// files are being dragged over it now.
export function useDrop(enabled: boolean, onFiles: (files: File[]) => void) {
  const [dragging, setDragging] = useState(false);
  const handlers = {
    onDragOver: (event: DragEvent) => {
      if (!enabled) return;
      event.preventDefault();
      setDragging(true);
    },
    onDragLeave: () => setDragging(false),
    onDrop: (event: DragEvent) => {
      event.preventDefault();
      setDragging(false);
      if (event.dataTransfer?.files.length) onFiles(Array.from(event.dataTransfer.files));
    },
  };
  return { dragging, handlers };
}
