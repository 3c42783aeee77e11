// The pages' one way to the server: JSON requests with the session cookie,
// the session's CSRF token on every changing request, and the server's
// Russian `detail` as the error text.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

export const UNREACHABLE = 'Не удалось связаться с сервером';

let csrfToken = '';

export function setCsrf(token: string) {
  csrfToken = token;
}

export function errorText(error: unknown): string {
  return error instanceof ApiError ? error.message : UNREACHABLE;
}

function detailOf(value: unknown): string | null {
  if (value && typeof value === 'object' && typeof (value as { detail?: unknown }).detail === 'string') {
    return (value as { detail: string }).detail;
  }
  return null;
}

// Sends `body` as JSON, or as raw bytes when it is a Blob or an ArrayBuffer.
export async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const response = await send(method, path, body);
  const text = await response.text();
  let value: unknown = null;
  try {
    value = text ? JSON.parse(text) : null;
  } catch {
    value = null;
  }
  if (!response.ok) throw new ApiError(response.status, detailOf(value) ?? `Ошибка сервера (${response.status})`);
  return value as T;
}

// The raw answer of a successful request, for file content.
export async function fetchBytes(path: string): Promise<Blob> {
  return (await fetchOk(path)).blob();
}

// The body of a successful request as it arrives.
export async function fetchStream(path: string): Promise<ReadableStream<Uint8Array>> {
  const response = await fetchOk(path);
  if (!response.body) throw new ApiError(0, UNREACHABLE);
  return response.body;
}

async function fetchOk(path: string): Promise<Response> {
  const response = await send('GET', path);
  if (!response.ok) {
    let detail: string | null = null;
    try {
      detail = detailOf(await response.json());
    } catch {
      detail = null;
    }
    throw new ApiError(response.status, detail ?? `Ошибка сервера (${response.status})`);
  }
  return response;
}

async function send(method: string, path: string, body?: unknown): Promise<Response> {
  const headers: Record<string, string> = {};
  let payload: BodyInit | undefined;
  if (body instanceof Blob || body instanceof ArrayBuffer || ArrayBuffer.isView(body)) {
    payload = body as BodyInit;
    headers['Content-Type'] = 'application/octet-stream';
  } else if (body !== undefined) {
    payload = JSON.stringify(body);
    headers['Content-Type'] = 'application/json';
  }
  if (method !== 'GET' && method !== 'HEAD') headers['X-CSRF-Token'] = csrfToken;
  try {
    return await fetch(path, { method, headers, body: payload, credentials: 'same-origin' });
  } catch {
    throw new ApiError(0, UNREACHABLE);
  }
}
