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
