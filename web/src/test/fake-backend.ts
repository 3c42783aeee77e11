// A stand-in for the backend in tests: records every command and answers
// from handlers the test sets; events are pushed with `emit`.
import { setChannel, type Answer, type Channel } from '../backend';

type Handler = (args: Record<string, unknown>) => Answer | Promise<Answer>;

export const ok = (result: unknown = null): Answer => ({ ok: true, result });
export const fail = (error: unknown): Answer => ({ ok: false, error });

export class FakeBackend implements Channel {
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  readonly shellCalls: { name: string; args: Record<string, unknown> }[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly shellHandlers = new Map<string, Handler>();
  private deliver: ((event: string, payload: unknown) => void) | null = null;

  // Answers `command` with `answer` (a fixed answer or a function of the args).
  on(command: string, answer: Answer | Handler): this {
    this.handlers.set(command, typeof answer === 'function' ? answer : () => answer);
    return this;
  }

  onShell(name: string, answer: Answer | Handler): this {
    this.shellHandlers.set(name, typeof answer === 'function' ? answer : () => answer);
    return this;
  }

  // The arguments of every call of `command`, in order.
  argsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  emit(event: string, payload: unknown): void {
    this.deliver?.(event, payload);
  }

  async call(command: string, args: Record<string, unknown>): Promise<Answer> {
    this.calls.push({ command, args });
    return (this.handlers.get(command) ?? (() => ok()))(args);
  }

  async shell(name: string, args: Record<string, unknown>): Promise<Answer> {
    this.shellCalls.push({ name, args });
    return (this.shellHandlers.get(name) ?? (() => ok()))(args);
  }

  async listen(deliver: (event: string, payload: unknown) => void): Promise<void> {
    this.deliver = deliver;
  }
}

export function installFake(): FakeBackend {
  const fake = new FakeBackend();
  setChannel(fake);
  return fake;
}

// A promise the test resolves when it chooses, to hold a command open.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
