// Held-open sessions (`claude -p --input-format stream-json`): an idle session is woken by a
// send from another process and the mail reads as mail; a message that arrives while the host
// is ending, or after it was killed, stays pending; a killed host's waiter ends by itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { World, processAlive, sleep, until } from '../driver.mjs';

test('an idle held-open session is woken, and mail it never saw stays pending', async () => {
  const world = await World.create('wake');
  try {
    const project = world.project('proj');
    const session = world.heldOpen(project);
    session.prompt('hello');
    await session.results_reach(1);
    const waiter = await until(() => world.waiterPid('proj'), 20000, 'the waiter');

    world.vrelJson(['send', '--from', 'backend', 'proj', 'wake up, the build is red']);
    await until(() => world.requestsShowing('wake up, the build is red') === 1, 20000,
      'the wake-up reaching the model');
    const [wake] = world.modelRequests().filter((entry) =>
      JSON.stringify(entry.body.messages.at(-1)).includes('wake up, the build is red'));
    const text = JSON.stringify(wake.body.messages.at(-1));
    assert.match(text, /Mail arrived on vrel, the local messaging between coding agents: vrel: 1 new message for proj/);
    assert.match(text, /From backend at /);
    assert.doesNotMatch(text, /blocking error/);
    assert.equal(processAlive(waiter), false);
    await session.results_reach(2);
    // The next turn's waiter confirmed it: it is not given back at the end.
    await until(() => world.waiterPid('proj') && world.waiterPid('proj') !== waiter, 20000,
      'the next waiter');

    // The host ends: a message that comes meanwhile reaches no model and stays pending.
    const closing = session.close();
    await sleep(500);
    world.vrelJson(['send', '--from', 'backend', 'proj', 'too late for this session']);
    const end = await closing;
    assert.equal(end.code, 0);
    assert.equal(world.requestsShowing('too late for this session'), 0);
    assert.deepEqual(world.pending('proj').map((message) => message.body),
      ['too late for this session']);
    assert.equal(world.waiterPid('proj'), null);
  } finally {
    await world.close();
  }
});

test('the waiter of a killed host ends within seconds without taking mail', async () => {
  const world = await World.create('orphan');
  try {
    const project = world.project('proj');
    const session = world.heldOpen(project);
    session.prompt('hello');
    await session.results_reach(1);
    const waiter = await until(() => world.waiterPid('proj'), 20000, 'the waiter');
    await session.kill();
    await until(() => !processAlive(waiter), 5000, 'the orphaned waiter to end');
    world.vrelJson(['send', '--from', 'backend', 'proj', 'nobody is there']);
    assert.deepEqual(world.pending('proj').map((message) => message.body), ['nobody is there']);
  } finally {
    await world.close();
  }
});
