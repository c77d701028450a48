// Names: two sessions in one folder get two names and message each other; a resumed or
// continued conversation comes back under its own name even when a lower one is free, and so
// does a cleared one; $VREL in the model's shell is always the agent the hooks act for.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { World, until } from '../driver.mjs';

test('two sessions in one folder; resume and continue keep the name', async () => {
  const world = await World.create('names');
  try {
    const project = world.project('proj');
    const first = world.heldOpen(project);
    first.prompt('hello');
    await first.results_reach(1);
    const second = world.heldOpen(project);
    second.prompt('RUN: echo "I am $VREL"');
    await second.results_reach(1);
    assert.equal(world.requestsShowing('I am proj-2'), 1);

    await until(() => world.waiterPid('proj'), 20000, "proj's waiter");
    second.prompt('RUN: vrel send proj "hello from two"');
    await until(() => world.requestsShowing('hello from two') >= 2, 20000,
      'the send and the wake-up of proj');
    const wake = world.modelRequests().find((entry) =>
      JSON.stringify(entry.body.messages.at(-1)).includes('From proj-2 at'));
    assert.ok(wake, 'proj was woken with the message from proj-2');
    await second.results_reach(2);

    const conversation = second.sessionId();
    await world.releaseWaiter('proj');
    await world.releaseWaiter('proj-2');
    await Promise.all([first.close(), second.close()]);
    assert.deepEqual(world.vrelJson(['list']).online, []);

    // proj is free now; the conversation of proj-2 still comes back as proj-2.
    world.vrelJson(['send', '--from', 'backend', 'proj-2', 'for the second conversation']);
    const resumed = await world.oneShot(project, 'RUN: echo "resumed as $VREL"',
      { args: ['--resume', conversation] });
    assert.equal(resumed.code, 0, resumed.stderr);
    assert.equal(world.requestsShowing('resumed as proj-2'), 1);
    assert.equal(world.requestsShowing('for the second conversation'), 1);
    const continued = await world.oneShot(project, 'RUN: echo "continued as $VREL"',
      { args: ['--continue'] });
    assert.equal(continued.code, 0, continued.stderr);
    assert.equal(world.requestsShowing('continued as proj-2'), 1);
    assert.deepEqual(world.pending('proj-2'), []);
  } finally {
    await world.close();
  }
});

test('a cleared interactive session keeps its name', async () => {
  const world = await World.create('clear');
  try {
    const project = world.project('proj');
    const first = world.heldOpen(project);
    first.prompt('hello');
    await first.results_reach(1);
    const screen = world.interactive(project, 'second');
    await until(() => screen.screen().includes('❯'), 60000, 'the interactive prompt')
      .catch((error) => {
        error.message += `\n${JSON.stringify(world.tmux(['list-sessions']))}\n${screen.screen()}`;
        throw error;
      });
    screen.type('RUN: echo "before clear: $VREL"');
    await until(() => world.requestsShowing('before clear: proj-2') === 1, 30000,
      'the first turn as proj-2').catch((error) => {
      error.message += `\n${screen.screen()}`;
      throw error;
    });
    await world.releaseWaiter('proj');
    await first.close();

    screen.type('/clear');
    await until(() => world.vrelJson(['list']).online.some((agent) => agent.id === 'proj-2'),
      20000, 'proj-2 online after the clear');
    screen.type('RUN: echo "after clear: $VREL"');
    await until(() => world.requestsShowing('after clear: ') === 1, 30000,
      'the turn after the clear');
    assert.equal(world.requestsShowing('after clear: proj-2'), 1);
    assert.deepEqual(world.vrelJson(['list']).online.map((agent) => agent.id), ['proj-2']);
  } finally {
    await world.close();
  }
});
