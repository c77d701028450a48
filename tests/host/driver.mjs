// Runs the real Claude Code (the pinned package in node_modules) offline against the stand-in
// model server, with vrel's hooks installed in a project folder, each world in its own temporary
// HOME and ZUT_HOME. Sessions: one-shot (`claude -p PROMPT`), held open (`claude -p
// --input-format stream-json`, prompts written to its standard input) and interactive (under a
// private tmux server). Every wait is bounded; only the processes started here are ended.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startModelServer } from './model_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// The native program of the pinned package (its wrapper's postinstall only copies it).
export const claudeProgram = path.join(here, 'node_modules', '@anthropic-ai',
  `claude-code-${process.platform}-${process.arch}`, 'claude');

export const vrelProgram = process.env.VREL_COMMAND;

export function requireHost() {
  assert.ok(vrelProgram, 'VREL_COMMAND must name the vrel program');
  assert.ok(fs.existsSync(claudeProgram),
    `Claude Code is not installed: run \`npm ci\` in ${here} (scripts/test does)`);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` every 50 ms until it gives a truthy value, for at most `ms`.
export async function until(probe, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(50);
  }
}

export function processAlive(pid) {
  if (!Number.isInteger(pid) || pid <= 0 || pid > 0x7fffffff) return false;
  try { process.kill(pid, 0); return true; } catch (error) { return error.code === 'EPERM'; }
}

// A child's end, bounded: SIGKILL to that child alone when it outlives `ms`.
function ended(child, ms) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve({ code: child.exitCode, signal: child.signalCode, timedOut: false });
      return;
    }
    const timer = setTimeout(() => { child.kill('SIGKILL'); }, ms);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, timedOut: signal === 'SIGKILL' && code === null });
    });
  });
}

// The text of every content block of a request's messages and system prompt, for searching.
export function requestText(body) {
  return JSON.stringify([body.system ?? '', body.messages ?? []]);
}

export class World {
  // `hooks`: whether `vrel hook install` runs in each project.
  static async create(name, { hooks = true } = {}) {
    requireHost();
    const world = new World();
    world.root = fs.mkdtempSync(path.join(os.tmpdir(), `vrel-host-${name}-`));
    world.home = path.join(world.root, 'home');
    world.zut = path.join(world.root, 'zut');
    fs.mkdirSync(world.home);
    world.hooks = hooks;
    world.requests = [];
    world.server = await startModelServer((entry) => world.requests.push(entry));
    world.children = new Set();
    world.tmuxSocket = null;
    world.projects = [];
    return world;
  }

  // A project folder NAME under the world, with the hooks installed when the world has them.
  // Make every project before the first session: a running host rewrites ~/.claude.json.
  project(name) {
    const dir = path.join(this.root, name);
    fs.mkdirSync(dir, { recursive: true });
    this.projects.push(dir);
    // What an interactive session would otherwise ask first: onboarding done, the key
    // approved, the folder trusted.
    fs.writeFileSync(path.join(this.home, '.claude.json'), JSON.stringify({
      hasCompletedOnboarding: true,
      customApiKeyResponses: { approved: ['dummy'], rejected: [] },
      projects: Object.fromEntries(this.projects.map((project) =>
        [project, { hasTrustDialogAccepted: true }])),
    }));
    if (this.hooks) {
      const run = this.vrel(['hook', 'install'], { cwd: dir });
      assert.equal(run.status, 0, run.stderr);
    }
    return dir;
  }

  env(extra = {}) {
    return {
      PATH: `${path.dirname(vrelProgram)}:/usr/local/bin:/usr/bin:/bin`,
      HOME: this.home,
      ZUT_HOME: this.zut,
      LANG: 'C.UTF-8',
      ANTHROPIC_BASE_URL: `http://127.0.0.1:${this.server.port}`,
      ANTHROPIC_API_KEY: 'dummy',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_TELEMETRY: '1',
      DISABLE_AUTOUPDATER: '1',
      DISABLE_ERROR_REPORTING: '1',
      CLAUDE_CODE_ENABLE_TELEMETRY: '0',
      ...extra,
    };
  }

  // `vrel ARGS` in this world, synchronously (each call is short), with a 20 s bound.
  vrel(args, { cwd = this.root, input } = {}) {
    const run = spawnSync(vrelProgram, args, {
      cwd, input, env: { PATH: process.env.PATH, ZUT_HOME: this.zut }, encoding: 'utf8',
      timeout: 20000,
    });
    return { status: run.status, stdout: run.stdout, stderr: run.stderr };
  }

  vrelJson(args) {
    const run = this.vrel(args);
    assert.equal(run.status, 0, `vrel ${args.join(' ')}: ${run.stderr}`);
    return JSON.parse(run.stdout);
  }

  // The messages waiting for agent ID, without taking them.
  pending(id) {
    return this.vrelJson(['inbox', id, '--peek']).messages;
  }

  // The main loop's requests to the model (those that offer the Bash tool), in order.
  modelRequests() {
    return this.requests.filter((entry) => entry.path === '/v1/messages' && entry.body
      && (entry.body.tools ?? []).some((tool) => tool.name === 'Bash'));
  }

  // How many model requests hold `text` in their newest user turn (the last message).
  requestsShowing(text) {
    return this.modelRequests().filter((entry) => {
      const messages = entry.body.messages ?? [];
      return JSON.stringify(messages[messages.length - 1] ?? {}).includes(text);
    }).length;
  }

  perchFile(id, name) {
    return path.join(this.zut, 'vrelery', id, name);
  }

  waiterPid(id) {
    try {
      return Number(fs.readFileSync(this.perchFile(id, '.hook-wait.pid'), 'utf8'));
    } catch {
      return null;
    }
  }

  // Makes the agent's waiter end (as when a newer one takes over), so that a held-open host
  // that is closed need not wait for it: the host waits up to 30 s for background hooks.
  async releaseWaiter(id) {
    const pid = await until(() => this.waiterPid(id), 20000, `the waiter of ${id}`);
    fs.writeFileSync(this.perchFile(id, '.hook-wait.pid'), '0');
    await until(() => !processAlive(pid), 10000, `the waiter of ${id} to end`);
  }

  spawnClaude(cwd, args, extraEnv) {
    const child = spawn(claudeProgram, args, {
      cwd, env: this.env(extraEnv), stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.children.add(child);
    child.once('exit', () => this.children.delete(child));
    child.stdoutText = '';
    child.stderrText = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => { child.stdoutText += chunk; });
    child.stderr.setEncoding('utf8').on('data', (chunk) => { child.stderrText += chunk; });
    return child;
  }

  // `claude -p PROMPT` to its end (at most `ms`): {code, ms, events, sessionId}.
  async oneShot(cwd, prompt, { args = [], env = {}, ms = 90000 } = {}) {
    const started = Date.now();
    const child = this.spawnClaude(cwd, ['-p', prompt, '--output-format', 'stream-json',
      '--verbose', '--allowedTools', 'Bash', ...args], env);
    child.stdin.end();
    const end = await ended(child, ms);
    assert.equal(end.timedOut, false, `claude -p did not end within ${ms} ms`);
    const events = parseLines(child.stdoutText);
    const init = events.find((event) => event.type === 'system' && event.subtype === 'init');
    return { ...end, ms: Date.now() - started, events, sessionId: init?.session_id,
      stderr: child.stderrText };
  }

  // A session held open on standard input; its first prompt is sent at once when given.
  heldOpen(cwd, { args = [], env = {} } = {}) {
    const child = this.spawnClaude(cwd, ['-p', '--input-format', 'stream-json',
      '--output-format', 'stream-json', '--verbose', '--allowedTools', 'Bash', ...args], env);
    return new HeldSession(this, child);
  }

  // An interactive session in a private tmux server (`timeout --foreground` keeps it from
  // stopping on terminal input, and bounds it). The default permission mode lets the Bash rule
  // apply: auto mode would ask a server-side check the stand-in does not offer.
  interactive(cwd, name, { args = [] } = {}) {
    this.tmuxSocket ??= `vrel-host-${process.pid}-${path.basename(this.root)}`;
    const env = Object.entries(this.env({ TERM: 'xterm-256color' }))
      .map(([key, value]) => `${key}=${shellQuote(value)}`).join(' ');
    const command = `cd ${shellQuote(cwd)} && exec env -i ${env} timeout --foreground 300 `
      + `${shellQuote(claudeProgram)} --permission-mode default --allowedTools Bash `
      + args.map(shellQuote).join(' ');
    // The pane stays after the program ended, so that its last screen can be read.
    const conf = path.join(this.root, 'tmux.conf');
    fs.writeFileSync(conf, 'set -g remain-on-exit on\n');
    this.tmux(['-f', conf, 'new-session', '-d', '-s', name, '-x', '160', '-y', '50', command]);
    return new TmuxSession(this, name);
  }

  tmux(args) {
    const run = spawnSync('tmux', ['-L', this.tmuxSocket, ...args], { encoding: 'utf8', timeout: 10000 });
    return run;
  }

  // Ends whatever this world started that still runs, stops the server and removes the files.
  async close() {
    for (const child of this.children) child.kill('SIGKILL');
    await Promise.all([...this.children].map((child) => ended(child, 5000)));
    if (this.tmuxSocket) this.tmux(['kill-server']);
    await this.server.close();
    // The hooks' processes end with their host; give them a moment before the files go.
    await sleep(200);
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

export class HeldSession {
  constructor(world, child) {
    this.world = world;
    this.child = child;
  }

  get pid() { return this.child.pid; }

  prompt(text) {
    this.child.stdin.write(`${JSON.stringify({ type: 'user',
      message: { role: 'user', content: text } })}\n`);
  }

  events() { return parseLines(this.child.stdoutText); }

  results() { return this.events().filter((event) => event.type === 'result'); }

  // Waits (bounded) until the session has given `count` results in all.
  async results_reach(count, ms = 60000) {
    return until(() => this.results().length >= count, ms, `${count} results from the session`);
  }

  sessionId() {
    return this.events().find((event) => event.type === 'system' && event.subtype === 'init')
      ?.session_id;
  }

  // Ends its input and waits (bounded) for its end.
  async close(ms = 60000) {
    this.child.stdin.end();
    return ended(this.child, ms);
  }

  async kill() {
    this.child.kill('SIGKILL');
    return ended(this.child, 10000);
  }
}

export class TmuxSession {
  constructor(world, name) {
    this.world = world;
    this.name = name;
  }

  screen() {
    return this.world.tmux(['capture-pane', '-p', '-t', this.name]).stdout ?? '';
  }

  type(text) {
    this.world.tmux(['send-keys', '-t', this.name, '-l', text]);
    this.world.tmux(['send-keys', '-t', this.name, 'Enter']);
  }
}

function parseLines(text) {
  return text.split('\n').filter((line) => line.trim()).flatMap((line) => {
    try { return [JSON.parse(line)]; } catch { return []; }
  });
}

function shellQuote(text) {
  return /^[A-Za-z0-9_+:,./=-]+$/.test(text) ? text : `'${text.replaceAll("'", "'\\''")}'`;
}
