// Records the backend sends to the page.

export type SyncState =
  | 'login'
  | 'setup'
  | 'syncing'
  | 'idle'
  | 'offline'
  | 'error'
  | 'paused'
  | 'warning';

export interface PendingItem {
  path: string;
  kind: string;
}

// One event of the list of recent changes (`recent`); `time` in seconds
// since 1970-01-01 00:00 UTC.
export type RecentAction = 'sent' | 'received' | 'trash' | 'held' | 'conflict';

export interface RecentEvent {
  time: number;
  path: string;
  action: RecentAction | string;
}

// A conflict copy and the file it belongs to (`conflicts_list`). Sizes in
// bytes, times in seconds since 1970-01-01 00:00 UTC; null when nothing is
// at the path. `origin` is set when a pass on this computer made the copy
// (the copy holds this computer's content, the path the drive's), null for
// a copy that came from elsewhere.
export interface ConflictPair {
  path: string;
  copy: string;
  path_size: number | null;
  copy_size: number;
  path_mtime: number | null;
  copy_mtime: number;
  origin: { path: string; copy: string } | null;
}

// What `conflict_resolve` keeps of a pair.
export type KeepChoice = 'mine' | 'drive' | 'both';

export interface StatusRecord {
  state: SyncState | string;
  message: string;
  detail: string;
  last_sync: string | null;
  folder: string | null;
  email: string | null;
  name: string | null;
  server: string;
  pending: PendingItem[];
  company: string | null;
}

export interface UpdateState {
  current: string;
  available: string | null;
  ready: boolean;
  installing: boolean;
  error: string;
  manual: boolean;
}

export type Factor = 'password' | 'totp' | 'email' | 'new_email';

// A deletion confirmation as the server keeps it; passed through unchanged.
export interface Confirmation {
  id: string;
  state: 'pending' | 'completed' | 'failed' | 'expired' | string;
  required: string[];
  done: string[];
  failure?: string;
}

// The Safe: its state, and a decrypted folder listing.
export interface SafeState {
  enabled: boolean;
  open: boolean;
}

export interface SafePathEntry {
  id: number;
  name: string;
}

export interface SafeItem {
  id: number;
  kind: 'file' | 'folder' | string;
  name: string;
  size: number;
  stored_size: number;
  updated_at: string;
}

export interface SafeListing {
  folder_id: number;
  root_id: number;
  path: SafePathEntry[];
  items: SafeItem[];
}
