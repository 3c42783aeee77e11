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
export function random(n: number): Uint8Array;
export const utf8: TextEncoder;
export function b64(bytes: Uint8Array): string;
export function unb64(text: string): Uint8Array;
export function base32(bytes: Uint8Array): string;
export function aesKey(raw: Uint8Array): Promise<CryptoKey>;
export function seal(key: CryptoKey, iv: Uint8Array, data: Uint8Array, ad?: Uint8Array): Promise<Uint8Array<ArrayBuffer>>;
export function open(key: CryptoKey, iv: Uint8Array, data: Uint8Array, ad?: Uint8Array): Promise<Uint8Array<ArrayBuffer>>;
export function phraseKey(phrase: string, salt: Uint8Array, iterations: number): Promise<CryptoKey>;
export function makeVault(phrase: string, iterations: number, rootId: number | null): Promise<{ vault: VaultKeys; recovery: string }>;
