// The page's only way to the backend: named commands, the shell's own calls
// (file picker, opening a path or address) and the events `status`,
// `backup`, `update`.
//
// In the program every call is a POST to korvel://app/ipc/; tests and the
// development preview replace the channel with `setChannel`.

// One answer of a command as the shell delivers it.
export type Answer = { ok: true; result: unknown } | { ok: false; error: unknown };

export interface Channel {
  // Runs a command; rejects only when the channel itself fails.
  call(command: string, args: Record<string, unknown>): Promise<Answer>;
  // Runs one of the shell's calls (`pick`, `open`) with the same answer shape.
  shell(name: string, args: Record<string, unknown>): Promise<Answer>;
  // Starts delivering events; called once, when the first listener arrives.
  // Resolves once every later event is sure to be delivered.
  listen(deliver: (event: string, payload: unknown) => void): Promise<void>;
}

// A command's failure: `value` is what the backend answered (a text for the
// user, or anything else for an unexpected failure).
export class CommandError extends Error {
  constructor(readonly value: unknown) {
    super(typeof value === 'string' ? value : 'command failed');
  }
}

export const UNEXPECTED_ERROR = 'Что-то пошло не так';

// The text to show for a failed call: a backend text unchanged, anything
// else (a transport failure, a non-text error value) as one generic text.
export function errorText(error: unknown): string {
  if (error instanceof CommandError && typeof error.value === 'string') return error.value;
  return UNEXPECTED_ERROR;
}

const IPC = 'korvel://app/ipc/';

async function post(path: string, body: unknown): Promise<unknown> {
  const response = await fetch(IPC + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  // A refused request still carries the envelope with the shell's own text.
  const answer: unknown = await response.json().catch(() => undefined);
  const envelope = typeof answer === 'object' && answer !== null && 'ok' in answer;
  if (!response.ok && !envelope) throw new Error(`ipc ${path}: status ${response.status}`);
  return answer;
}

function asAnswer(value: unknown): Answer {
  const v = value as { ok?: unknown; result?: unknown; error?: unknown } | null;
  if (v && v.ok === true) return { ok: true, result: v.result ?? null };
  if (v && v.ok === false) return { ok: false, error: v.error };
  return { ok: false, error: null };
}

interface EventBatch {
  seq: number;
  events: { seq: number; event: string; payload: unknown }[];
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// Long-polls the event endpoint for ever: `after` is the last sequence number
// seen; the first request (after = null) only learns the current number.
// `started` runs once the starting point is known (or the first poll failed).
async function pollEvents(deliver: (event: string, payload: unknown) => void, started: () => void): Promise<never> {
  let after: number | null = null;
  for (;;) {
    try {
      const batch = (await post('events', { after })) as EventBatch;
      // Anything but a batch counts as a failed poll, so a broken answer
      // cannot turn the loop into a busy one.
      if (typeof batch?.seq !== 'number' || !Array.isArray(batch.events)) throw new Error('ipc events: no batch');
      for (const item of batch.events) {
        if (after !== null && item.seq <= after) continue;
        deliver(item.event, item.payload);
        after = item.seq;
      }
      if (after === null || batch.seq > after) after = batch.seq;
    } catch {
      await sleep(1000);
    }
    // After the first round the starting point is known; after a failed one
    // waiting longer would only leave the window empty.
    started();
  }
}

export const korvelChannel: Channel = {
  async call(command, args) {
    return asAnswer(await post('call', { command, args }));
  },
  async shell(name, args) {
    return asAnswer(await post('shell', { call: name, args }));
  },
  listen(deliver) {
    return new Promise((resolve) => void pollEvents(deliver, resolve));
  },
};

type Handler = (payload: unknown) => void;

let channel: Channel = korvelChannel;
let listening: Promise<void> | null = null;
const handlers = new Map<string, Set<Handler>>();

// One failing handler must not keep the others, or later events, from theirs.
function deliver(event: string, payload: unknown) {
  for (const handler of [...(handlers.get(event) ?? [])]) {
    try {
      handler(payload);
    } catch (failure) {
      console.error(`event ${event}:`, failure);
    }
  }
}

// Replaces the channel (tests, development preview); forgets every listener.
export function setChannel(next: Channel): void {
  channel = next;
  listening = null;
  handlers.clear();
}

function unwrap(answer: Answer): unknown {
  if (answer.ok) return answer.result;
  throw new CommandError(answer.error);
}

// Runs a backend command; resolves with its result, rejects with a
// CommandError (or the channel's own failure).
export async function call<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return unwrap(await channel.call(command, args)) as T;
}

export interface PickOptions {
  title: string;
  multiple: boolean;
  directory: boolean;
}

// Opens the system chooser; resolves with the chosen paths (empty when the
// user cancelled).
export async function shellPick(options: PickOptions): Promise<string[]> {
  const result = unwrap(await channel.shell('pick', { ...options }));
  if (typeof result === 'string') return [result];
  if (Array.isArray(result)) return result.filter((p): p is string => typeof p === 'string');
  return [];
}

// Opens a path in the file manager or an address in the browser.
export async function shellOpen(target: string): Promise<void> {
  unwrap(await channel.shell('open', { target }));
}

// Calls `handler` with the payload of every later event `name`; returns the
// function that stops it.
export function onEvent(name: string, handler: Handler): () => void {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(handler);
  listening ??= channel.listen(deliver);
  return () => {
    handlers.get(name)?.delete(handler);
  };
}

// Resolves once events are followed: a record read after this cannot miss a
// later change. Starts following them if nothing listens yet.
export function eventsFollowed(): Promise<void> {
  listening ??= channel.listen(deliver);
  return listening;
}
