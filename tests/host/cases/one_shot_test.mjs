// One-shot runs (`claude -p PROMPT`) with the hooks: who the agent is, $VREL in the model's
// shell, mail queued while offline shown once, the model's own send, the agent offline and no
// waiter left afterwards, and no wait for a waiter at the end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { World, requestText } from '../driver.mjs';

// The host waits up to 30 s for a background hook before it ends; a one-shot run must not.
const kOneShotLimitMs = 15000;

test('one-shot runs: identity, mail shown once, the model sends, quick end', async () => {
  const world = await World.create('one-shot');
  try {
    const project = world.project('proj');
    world.vrelJson(['join', 'bob', '--pid', String(process.pid)]);

    const first = await world.oneShot(project, 'RUN: echo "VREL=$VREL LIVE=$LIVE"');
    assert.equal(first.code, 0, first.stderr);
    assert.ok(first.ms < kOneShotLimitMs, `the one-shot run took ${first.ms} ms`);
    const [intro] = world.modelRequests();
    assert.match(requestText(intro.body), /You are the agent \\"proj\\" on vrel/);
    assert.equal(world.requestsShowing('VREL=proj LIVE=0'), 1);
    // Offline afterwards, and no waiter left behind.
    assert.deepEqual(world.vrelJson(['list']).online.map((agent) => agent.id), ['bob']);
    assert.equal(fs.existsSync(world.perchFile('proj', '.hook-wait.pid')), false);

    world.vrelJson(['send', '--from', 'bob', 'proj', 'the build is green again']);
    const before = world.modelRequests().length;
    const second = await world.oneShot(project, 'RUN: vrel send bob "thanks, seen"');
    assert.equal(second.code, 0, second.stderr);
    assert.ok(second.ms < kOneShotLimitMs, `the one-shot run took ${second.ms} ms`);
    const requests = world.modelRequests().slice(before);
    assert.match(requestText(requests[0].body),
      /Messages waiting for you: 1 \(they are shown to you with the next prompt\)/);
    assert.equal(world.requestsShowing('the build is green again'), 1);
    assert.deepEqual(world.pending('proj'), []);
    const reply = world.vrelJson(['inbox', 'bob']).messages;
    assert.deepEqual(reply.map((message) => [message.from, message.body]),
      [['proj', 'thanks, seen']]);
  } finally {
    await world.close();
  }
});
