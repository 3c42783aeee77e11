// Records of the server's JSON interface as the pages read them; the
// confirmation is the window's record of the same answer.
export type { Confirmation } from '../../../web/src/types';

export interface Account {
  email: string;
  name: string;
  totp_enabled: boolean;
}

export interface Session {
  user: Account;
  csrf: string;
  demo: boolean;
}

export interface FolderItem {
  id: number;
  kind: 'file' | 'folder';
  name: string;
  size: number;
  updated_at: string;
}

export interface FolderOut {
  path: FolderItem[];
  items: FolderItem[];
}

export interface CompanyTop {
  name: string;
  editable: boolean;
  readonly: number[];
  items: FolderItem[];
}

export interface Top {
  items: FolderItem[];
  company: CompanyTop | null;
}

export interface Device {
  id: number;
  name: string;
  platform: string;
  current: boolean;
  created_at: string;
}

export interface UploadSession {
  id: string;
  parts: number;
  part_bytes: number;
}

export interface Version {
  id: number;
  size: number;
  created_at: string;
  current: boolean;
  // null when the version is older than the record of senders; 0 for the web pages
  device_id: number | null;
  device_name: string | null;
}
