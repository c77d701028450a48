// The real host path, timed with the pinned Claude Code and the stand-in model server of
// tests/host (not a test: it prints figures). Two measures:
// - wake-up: from the start of `vrel send` to the next model request of the idle held-open
//   session it wakes (the hooks' waiter, the host's re-wake and its request);
// - one-shot: the wall time of `claude -p PROMPT` with the hooks installed and without, and the
//   difference (the hooks' cost for a headless run).
// Run: VREL_COMMAND=<vrel> node bench/host_bench.mjs [rounds]
import { spawnSync } from 'node:child_process';

import { World, until, vrelProgram } from '../tests/host/driver.mjs';

const rounds = Number(process.argv[2] ?? 7);

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `median ${median.toFixed(0)} ms (min ${sorted[0].toFixed(0)}, max ${sorted.at(-1).toFixed(0)}, n ${values.length})`;
}

async function wakeUp() {
  const world = await World.create('bench-wake');
  try {
    const project = world.project('proj');
    const session = world.heldOpen(project);
    session.prompt('hello');
    await session.results_reach(1);
    const times = [];
    for (let i = 0; i < rounds; ++i) {
      await until(() => world.waiterPid('proj'), 20000, 'the waiter');
      const body = `wake-up ${i}`;
      const started = Date.now();
      spawnSync(vrelProgram, ['send', '--from', 'bench', 'proj', body],
        { env: { ZUT_HOME: world.zut }, timeout: 20000 });
      const request = await until(() => world.modelRequests().find((entry) =>
        JSON.stringify(entry.body.messages.at(-1)).includes(body)), 30000, 'the woken request');
      times.push(request.at - started);
      await session.results_reach(i + 2);
    }
    await world.releaseWaiter('proj');
    await session.close();
    return times;
  } finally {
    await world.close();
  }
}

async function oneShot(hooks) {
  const world = await World.create(hooks ? 'bench-hooks' : 'bench-plain', { hooks });
  try {
    const project = world.project('proj');
    const times = [];
    for (let i = 0; i < rounds; ++i) {
      const run = await world.oneShot(project, 'RUN: echo hi');
      if (run.code !== 0) throw new Error(`claude -p failed: ${run.stderr}`);
      times.push(run.ms);
    }
    return times;
  } finally {
    await world.close();
  }
}

const wake = await wakeUp();
console.log(`host wake-up, vrel send to the next model request: ${summary(wake)}`);
const plain = [];
const hooked = [];
// Interleaved, so that a slower moment of the machine weighs on both alike.
for (let i = 0; i < 2; ++i) {
  plain.push(...await oneShot(false));
  hooked.push(...await oneShot(true));
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
console.log(`claude -p without the hooks: ${summary(plain)}`);
console.log(`claude -p with the hooks:    ${summary(hooked)}`);
console.log(`one-shot cost of the hooks:  ${(median(hooked) - median(plain)).toFixed(0)} ms (median difference)`);
