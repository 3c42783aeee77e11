// PBKDF2 cost of a phrase made in the browser: Korvel reads it from the key
// material, so it can be raised later without breaking existing Safes.
export const ITERATIONS = 600_000;
