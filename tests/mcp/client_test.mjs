// `vrel mcp` driven by the official MCP TypeScript client over stdio, the way an agent's host
// starts it: handshake, tool list, and every tool called, against a temporary home directory.
// The client checks every structured result against the output schema the tool announces (it
// learns the schemas from the tool list, which connect() asks for first).
//
// Run: node --test client_test.mjs, with VREL_COMMAND set to the built vrel program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const vrel = process.env.VREL_COMMAND;
assert.ok(vrel, 'VREL_COMMAND must name the vrel program');

let home;

// An agent's perch as the agents' tooling leaves it: its info file, and a ready marker while it
// runs (its pid is this process's, which is alive).
function makePerch(id, state, running) {
  const perch = path.join(home, 'vrelery', id);
  fs.mkdirSync(perch, { recursive: true });
  const info = {
    vrel_id: id, started: '2026-01-01T00:00:00Z', mode: 'm', pid: process.pid,
    session_id: 's', state,
  };
  fs.writeFileSync(path.join(perch, 'info.json'), JSON.stringify(info));
  if (running) fs.writeFileSync(path.join(perch, 'ready'), '');
}

// A client connected to a new `vrel mcp` with these arguments (VREL is not passed on).
async function connect(args) {
  const transport = new StdioClientTransport({
    command: vrel,
    args: ['mcp', ...args],
    env: { ZUT_HOME: home },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'vrel-test-client', version: '1.0.0' });
  await client.connect(transport);
  const { tools } = await client.listTools();
  for (const tool of tools) assert.equal(tool.outputSchema?.type, 'object', tool.name);
  return client;
}

// `vrel send --from FROM TARGET BODY` as a process of its own.
function sendFromAnotherProcess(from, target, body) {
  return new Promise((resolve, reject) => {
    execFile(vrel, ['send', '--from', from, target, body], { env: { ZUT_HOME: home } },
      (error, stdout) => (error ? reject(error) : resolve(JSON.parse(stdout))));
  });
}

// The tool result must carry the outcome record twice: as structured content and as its
// compact JSON text.
function record(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  assert.equal(result.content[0].text, JSON.stringify(result.structuredContent));
  return result.structuredContent;
}

function toolError(result) {
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.equal(result.structuredContent, undefined);
  return result.content[0].text;
}

before(() => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'vrel-mcp-client-'));
  makePerch('alice', 'live', true);
  makePerch('bob', 'listener', false);
});

after(() => {
  fs.rmSync(home, { recursive: true, force: true });
});

test('the handshake names the server and offers the tools', async () => {
  const client = await connect(['--id', 'alice']);
  try {
    assert.equal(client.getServerVersion().name, 'vrel');
    assert.match(client.getServerVersion().version, /^\d+\.\d+\.\d+/);
    assert.ok(client.getServerCapabilities().tools);
    await client.ping();

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name),
      ['send', 'ring', 'inbox', 'ack', 'list', 'whoami', 'join', 'leave', 'doctor', 'broadcast']);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object');
      assert.ok(tool.description.length > 40, tool.name);
    }
    const send = tools.find((t) => t.name === 'send');
    assert.deepEqual(send.inputSchema.required, ['target', 'body']);
    const inbox = tools.find((t) => t.name === 'inbox');
    assert.deepEqual(Object.keys(inbox.inputSchema.properties), ['peek', 'limit', 'wait_seconds']);
    assert.deepEqual(inbox.outputSchema.required, ['id', 'messages']);

    // The list has one page: no cursor is valid.
    await assert.rejects(client.listTools({ cursor: 'page-2' }),
      (e) => e.code === -32602 && /no cursor "page-2" was handed out/.test(e.message));
  } finally {
    await client.close();
  }
});

test('every tool gives its outcome record', async () => {
  const client = await connect(['--id', 'alice']);
  try {
    const body = 'first line\nsecond "line" \u00e9 \u{1F426}';
    assert.deepEqual(
      record(await client.callTool({ name: 'send', arguments: { target: 'bob', body } })),
      { target: 'bob', status: 'queued', queued: true });
    assert.deepEqual(
      record(await client.callTool({ name: 'send', arguments: { target: 'nobody', body: 'x' } })),
      { target: 'nobody', status: 'no_perch', queued: false });
    assert.deepEqual(
      record(await client.callTool(
        { name: 'ring', arguments: { target: 'nobody', body: 'x', timeout_seconds: 1 } })),
      { target: 'nobody', status: 'no_perch', reply: null });

    // The queued message is waiting in bob's spool.
    const listed = record(await client.callTool({ name: 'list', arguments: {} }));
    assert.deepEqual(listed, {
      online: [{ id: 'alice', pending: 0, state: 'live', online: true, is_live: true }],
      offline: [{ id: 'bob', pending: 1, state: 'listener', online: false, is_live: false }],
    });
    const onlineOnly = record(
      await client.callTool({ name: 'list', arguments: { online_only: true, live_only: true } }));
    assert.deepEqual(onlineOnly.offline, []);
    assert.deepEqual(onlineOnly.online.map((a) => a.id), ['alice']);

    assert.deepEqual(record(await client.callTool({ name: 'whoami', arguments: {} })),
      { vrel_id: 'alice', is_live: true });

    const report = record(await client.callTool({ name: 'doctor', arguments: { fix: false } }));
    assert.ok(report.checks.length > 0);
    assert.equal(report.checks[0].name, 'zut layout');
    assert.equal(report.pass_count + report.warn_count + report.fail_count, report.checks.length);

    // Everyone but the sender, each as a single send would.
    assert.deepEqual(
      record(await client.callTool({ name: 'broadcast', arguments: { body: 'to all' } })),
      { status: 'broadcast', targets: [{ target: 'bob', status: 'queued', queued: true }] });
  } finally {
    await client.close();
  }
});

test('an unknown tool is a protocol error; other mistakes are tool errors the agent can read',
  async () => {
  const client = await connect(['--id', 'alice']);
  try {
    await assert.rejects(client.callTool({ name: 'fly', arguments: {} }),
      (e) => e.code === -32602 &&
        /unknown tool "fly"; the tools are: send, ring, inbox, ack, list, whoami, join, leave/
          .test(e.message));
    assert.match(toolError(await client.callTool({ name: 'send', arguments: { target: 'bob' } })),
      /missing argument "body"/);
    assert.match(toolError(await client.callTool({ name: 'list', arguments: { online_only: 1 } })),
      /argument "online_only" must be a boolean/);
    await client.ping();  // the server is still there
  } finally {
    await client.close();
  }
});

test('a call the client cancels leaves the server serving', async () => {
  const client = await connect(['--id', 'alice']);
  try {
    const controller = new AbortController();
    const call = client.callTool({ name: 'doctor', arguments: {} }, undefined,
      { signal: controller.signal });
    controller.abort('changed my mind');
    await assert.rejects(call);
    await client.ping();
    record(await client.callTool({ name: 'whoami', arguments: {} }));
  } finally {
    await client.close();
  }
});

test('without an identity the tools that need one fail and the others work', async () => {
  const client = await connect([]);
  try {
    assert.match(toolError(await client.callTool({ name: 'whoami', arguments: {} })),
      /no agent identity/);
    for (const [name, args] of [['send', { target: 'bob', body: 'x' }], ['inbox', {}],
      ['join', {}], ['leave', {}]]) {
      assert.match(toolError(await client.callTool({ name, arguments: args })), /no agent identity/,
        name);
    }
    record(await client.callTool({ name: 'list', arguments: {} }));
  } finally {
    await client.close();
  }
});

test('an agent joins, reads its inbox once, waits for mail and leaves', async () => {
  const client = await connect(['--id', 'dora']);
  const sender = await connect(['--id', 'alice']);
  try {
    const joined = record(await client.callTool({ name: 'join', arguments: { state: 'live' } }));
    assert.equal(joined.id, 'dora');
    assert.equal(joined.state, 'live');
    assert.equal(joined.pending, 0);
    assert.ok(Number.isInteger(joined.pid));

    const sent = record(
      await sender.callTool({ name: 'send', arguments: { target: 'dora', body: 'hello dora' } }));
    assert.ok(['sent', 'queued'].includes(sent.status), JSON.stringify(sent));
    const peeked = record(await client.callTool({ name: 'inbox', arguments: { peek: true } }));
    assert.deepEqual(peeked.messages.map((m) => m.body), ['hello dora']);
    // Peek, then ack what was handed on: the two-step read. The message stays until acked.
    const row = peeked.messages[0].id;
    assert.deepEqual(record(await client.callTool({ name: 'ack', arguments: { rows: [row] } })),
      { id: 'dora', acked: [row], not_pending: [] });
    assert.deepEqual(record(await client.callTool({ name: 'ack', arguments: { rows: [row] } })),
      { id: 'dora', acked: [], not_pending: [row] });
    assert.match(toolError(await client.callTool({ name: 'ack', arguments: { rows: [0] } })),
      /item 1 of argument "rows" must be at least 1/);

    await sender.callTool({ name: 'send', arguments: { target: 'dora', body: 'hello dora' } });
    const taken = record(await client.callTool({ name: 'inbox', arguments: {} }));
    assert.equal(taken.id, 'dora');
    assert.equal(taken.messages.length, 1);
    assert.equal(taken.messages[0].from, 'alice');
    assert.equal(taken.messages[0].body, 'hello dora');
    assert.ok(Number.isInteger(taken.messages[0].created_at));
    assert.deepEqual(record(await client.callTool({ name: 'inbox', arguments: {} })).messages, []);

    // A waiting call is answered by a send from another process; ping works meanwhile.
    const waiting = client.callTool({ name: 'inbox', arguments: { wait_seconds: 50 } });
    await client.ping();
    const late = await sendFromAnotherProcess('bob', 'dora', 'late news');
    assert.equal(late.target, 'dora');
    const waited = record(await waiting);
    assert.deepEqual(waited.messages.map((m) => [m.from, m.body]), [['bob', 'late news']]);

    // A waiting call the client cancels takes nothing: the next reader gets the message.
    const controller = new AbortController();
    const cancelled = client.callTool({ name: 'inbox', arguments: { wait_seconds: 50 } },
      undefined, { signal: controller.signal });
    controller.abort('no longer needed');
    await assert.rejects(cancelled);
    await client.ping();
    await sendFromAnotherProcess('bob', 'dora', 'kept');
    const kept = record(await client.callTool({ name: 'inbox', arguments: { wait_seconds: 50 } }));
    assert.deepEqual(kept.messages.map((m) => m.body), ['kept']);

    assert.deepEqual(record(await client.callTool({ name: 'whoami', arguments: {} })),
      { vrel_id: 'dora', is_live: true });
    assert.deepEqual(record(await client.callTool({ name: 'leave', arguments: {} })),
      { id: 'dora', left: true });
    assert.match(toolError(await client.callTool({ name: 'join', arguments: { state: 'away' } })),
      /argument "state" must be one of/);
    assert.match(
      toolError(await client.callTool({ name: 'inbox', arguments: { wait_seconds: -1 } })),
      /argument "wait_seconds" must be at least 0/);
  } finally {
    await sender.close();
    await client.close();
  }
});
