// Types of keys.js for the pages.
export interface VaultKeys {
  salt: string;
  iterations: number;
  iv: string;
  wrapped: string;
  recovery_iv: string;
  recovery_wrapped: string;
  root_id: number | null;
}
export function makeVault(phrase: string, iterations: number, rootId: number | null): Promise<{ vault: VaultKeys; recovery: string }>;
