// `vrel mcp` registered in Claude Code's MCP configuration (with the `env` entry that carries
// ZUT_HOME), its tools offered to the model and called through it; the message lands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { World, vrelProgram } from '../driver.mjs';

test('the MCP tools are offered to the model and a send through them lands', async () => {
  const world = await World.create('mcp', { hooks: false });
  try {
    const project = world.project('proj');
    world.vrelJson(['join', 'alice', '--pid', String(process.pid)]);
    world.vrelJson(['join', 'bob', '--pid', String(process.pid)]);
    const config = path.join(world.root, 'mcp.json');
    fs.writeFileSync(config, JSON.stringify({ mcpServers: { vrel: {
      command: vrelProgram, args: ['mcp', '--id', 'alice'], env: { ZUT_HOME: world.zut },
    } } }));

    const run = await world.oneShot(project,
      'TOOL: mcp__vrel__send {"target":"bob","body":"sent through MCP"}', {
        args: ['--mcp-config', config, '--strict-mcp-config', '--allowedTools', 'mcp__vrel__send'],
        // Without tool search the MCP tools come with their schemas in the first request.
        env: { ENABLE_TOOL_SEARCH: 'false', ZUT_HOME: path.join(world.root, 'elsewhere') },
      });
    assert.equal(run.code, 0, run.stderr);
    const [first] = world.modelRequests();
    const names = first.body.tools.map((tool) => tool.name);
    for (const tool of ['send', 'ring', 'inbox', 'list', 'whoami', 'join', 'leave', 'doctor']) {
      assert.ok(names.includes(`mcp__vrel__${tool}`), `mcp__vrel__${tool} in ${names}`);
    }
    assert.equal(world.requestsShowing('\\"status\\":\\"sent\\"'), 1);
    assert.deepEqual(world.vrelJson(['inbox', 'bob']).messages.map((m) => [m.from, m.body]),
      [['alice', 'sent through MCP']]);
  } finally {
    await world.close();
  }
});
