import { afterEach, describe, expect, it, vi } from 'vitest';
import { call, CommandError, errorText, eventsFollowed, korvelChannel, onEvent, setChannel, shellOpen, shellPick } from './backend';
import { fail, installFake, ok } from './test/fake-backend';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('call', () => {
  it('resolves with the result of a successful command', async () => {
    const fake = installFake().on('default_folder', ok('/home/u/Korvel'));
    await expect(call('default_folder')).resolves.toBe('/home/u/Korvel');
    expect(fake.calls).toEqual([{ command: 'default_folder', args: {} }]);
  });

  it.each([
    ['a text error unchanged', fail('Нечего удалять'), 'Нечего удалять'],
    ['any other error value as the generic text', fail({ code: 3 }), 'Что-то пошло не так'],
    ['a missing error value as the generic text', fail(undefined), 'Что-то пошло не так'],
  ])('shows %s', async (_name, answer, text) => {
    installFake().on('delete_remote', answer);
    const failure = await call('delete_remote', { paths: ['a'] }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect(errorText(failure)).toBe(text);
  });

  it('shows a failed channel as the generic text', async () => {
    installFake().on('state', () => Promise.reject(new TypeError('Load failed')));
    expect(errorText(await call('state').catch((e: unknown) => e))).toBe('Что-то пошло не так');
  });
});

describe('shellPick', () => {
  it.each([
    [null, []],
    ['/a', ['/a']],
    [['/a', '/b'], ['/a', '/b']],
  ])('answer %j gives %j', async (answer, paths) => {
    const fake = installFake().onShell('pick', ok(answer));
    await expect(shellPick({ title: 'T', multiple: true, directory: false })).resolves.toEqual(paths);
    expect(fake.shellCalls).toEqual([{ name: 'pick', args: { title: 'T', multiple: true, directory: false } }]);
  });
});

// The program's channel over fetch: requests are recorded, answers scripted.
function scriptedFetch(answers: ((body: any) => unknown)[]) {
  const requests: { url: string; body: any }[] = [];
  const fetch = vi.fn(async (url: string, init: RequestInit) => {
    const body = JSON.parse(String(init.body));
    requests.push({ url, body });
    const next = answers.shift();
    if (!next) return new Promise<Response>(() => {});
    const value = next(body);
    if (value instanceof Error) throw value;
    if (value instanceof Response) return value;
    return new Response(JSON.stringify(value), { status: 200 });
  });
  vi.stubGlobal('fetch', fetch);
  return requests;
}

describe('shellOpen', () => {
  it('passes the target and reports a refusal', async () => {
    const fake = installFake().onShell('open', fail('Не удалось открыть'));
    expect(errorText(await shellOpen('/home/u/Korvel').catch((e: unknown) => e))).toBe('Не удалось открыть');
    expect(fake.shellCalls).toEqual([{ name: 'open', args: { target: '/home/u/Korvel' } }]);
  });
});

describe('korvel channel', () => {
  it('posts commands and shell calls to the ipc endpoints', async () => {
    const requests = scriptedFetch([() => ({ ok: true, result: 7 }), () => ({ ok: false, error: 'Нет' })]);
    setChannel(korvelChannel);
    await expect(call('backup_run', { id: 7 })).resolves.toBe(7);
    expect(errorText(await shellPick({ title: 'x', multiple: false, directory: true }).catch((e: unknown) => e))).toBe('Нет');
    expect(requests).toEqual([
      { url: 'korvel://app/ipc/call', body: { command: 'backup_run', args: { id: 7 } } },
      { url: 'korvel://app/ipc/shell', body: { call: 'pick', args: { title: 'x', multiple: false, directory: true } } },
    ]);
  });

  it.each([
    ['a refused request with the shell\'s text', new Response('{"ok":false,"error":"Нет такой команды"}', { status: 400 }), 'Нет такой команды'],
    ['a refused request without an answer', new Response('oops', { status: 500 }), 'Что-то пошло не так'],
    ['an answer that is not an envelope', new Response('[1]', { status: 200 }), 'Что-то пошло не так'],
  ])('shows %s', async (_name, response, text) => {
    scriptedFetch([() => response]);
    setChannel(korvelChannel);
    expect(errorText(await call('nope').catch((e: unknown) => e))).toBe(text);
  });

  it('follows events from the current sequence number on, retrying a second after a failure', async () => {
    vi.useFakeTimers();
    const requests = scriptedFetch([
      () => ({ seq: 3, events: [] }),
      () => new TypeError('Load failed'),
      () => new Response('{"ok":false,"error":"bad body"}', { status: 400 }),
      () => ({
        seq: 5,
        events: [
          { seq: 4, event: 'status', payload: { n: 4 } },
          { seq: 5, event: 'update', payload: { n: 5 } },
        ],
      }),
      () => ({ seq: 6, events: [{ seq: 6, event: 'status', payload: { n: 6 } }] }),
    ]);
    setChannel(korvelChannel);
    const seen: unknown[] = [];
    let followed = false;
    void eventsFollowed().then(() => (followed = true));
    expect(requests).toHaveLength(1);
    onEvent('status', (p) => seen.push(['status', p]));
    onEvent('update', (p) => seen.push(['update', p]));
    expect(requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(followed).toBe(true);
    expect(requests.map((r) => r.body)).toEqual([{ after: null }, { after: 3 }]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(requests.map((r) => r.body)).toEqual([{ after: null }, { after: 3 }, { after: 3 }]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(requests.map((r) => r.body)).toEqual([{ after: null }, { after: 3 }, { after: 3 }, { after: 3 }, { after: 5 }, { after: 6 }]);
    expect(seen).toEqual([
      ['status', { n: 4 }],
      ['update', { n: 5 }],
      ['status', { n: 6 }],
    ]);
    expect(requests.every((r) => r.url === 'korvel://app/ipc/events')).toBe(true);
  });

  it('stops calling a handler once it is removed', () => {
    const fake = installFake();
    const seen: unknown[] = [];
    const stop = onEvent('status', (p) => seen.push(p));
    fake.emit('status', 1);
    stop();
    fake.emit('status', 2);
    expect(seen).toEqual([1]);
  });
});
