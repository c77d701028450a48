// A stand-in for the model API on 127.0.0.1, scripted by the prompt, for running the real Claude
// Code offline. Every request is logged, so a test can assert on what reached the model.
//
// The script: in the newest user turn (the last user message that is not only tool results),
// each line "RUN: <shell command>" becomes one Bash tool call and each line "TOOL: <name>
// <JSON input>" a call of that tool, in order, one per answer; once all have run, the answer is a text quoting the last tool result. A turn without such lines (a
// prompt, a wake-up) is answered with the text "ok". Requests without tools (the host's own
// side requests) get a short text.
//
// Answers are streamed as server-sent events when the request asks for it ("stream": true) and
// given as one JSON message otherwise. POST /v1/messages/count_tokens and GET /v1/models are
// answered too, in case the host asks.
import http from 'node:http';

// The user turn the model answers now: the last user message that carries something other than
// tool results, and the index it stands at.
function currentTurn(messages) {
  for (let i = messages.length - 1; i >= 0; --i) {
    const message = messages[i];
    if (message.role !== 'user') continue;
    const blocks = typeof message.content === 'string'
      ? [{ type: 'text', text: message.content }] : message.content;
    if (blocks.some((block) => block.type !== 'tool_result')) return { index: i, blocks };
  }
  return { index: -1, blocks: [] };
}

function textOf(blocks) {
  return blocks.filter((block) => block.type === 'text').map((block) => block.text).join('\n');
}

function toolResultText(block) {
  if (typeof block.content === 'string') return block.content;
  return (block.content ?? []).filter((part) => part.type === 'text').map((part) => part.text)
    .join('\n');
}

// The content blocks and stop reason of the answer to `request`.
export function scriptedAnswer(request) {
  const messages = request.messages ?? [];
  const hasBash = (request.tools ?? []).some((tool) => tool.name === 'Bash');
  const turn = currentTurn(messages);
  const wanted = [];
  for (const line of textOf(turn.blocks).split('\n')) {
    const run = /^\s*RUN: (.+)$/.exec(line);
    if (run) wanted.push({ name: 'Bash', input: { command: run[1], description: 'scripted command' } });
    const tool = /^\s*TOOL: (\S+) (.+)$/.exec(line);
    if (tool) wanted.push({ name: tool[1], input: JSON.parse(tool[2]) });
  }
  let calls = 0;
  let lastResult = null;
  for (const message of messages.slice(turn.index + 1)) {
    if (!Array.isArray(message.content)) continue;
    for (const block of message.content) {
      if (message.role === 'assistant' && block.type === 'tool_use') ++calls;
      if (message.role === 'user' && block.type === 'tool_result') lastResult = toolResultText(block);
    }
  }
  if (hasBash && calls < wanted.length) {
    const { name, input } = wanted[calls];
    return {
      content: [{ type: 'tool_use', id: `toolu_${Date.now()}_${calls}`, name, input }],
      stopReason: 'tool_use',
    };
  }
  const text = lastResult === null ? 'ok' : `done: ${lastResult}`;
  return { content: [{ type: 'text', text }], stopReason: 'end_turn' };
}

const usage = { input_tokens: 10, output_tokens: 5, cache_creation_input_tokens: 0,
  cache_read_input_tokens: 0 };

function message(model, answer) {
  return {
    id: `msg_${Date.now()}`, type: 'message', role: 'assistant', model: model ?? 'stand-in',
    content: answer.content, stop_reason: answer.stopReason, stop_sequence: null, usage,
  };
}

function streamEvents(model, answer) {
  const events = [['message_start', {
    type: 'message_start', message: { ...message(model, answer), content: [], stop_reason: null },
  }]];
  answer.content.forEach((block, index) => {
    if (block.type === 'text') {
      events.push(['content_block_start',
        { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }]);
      events.push(['content_block_delta',
        { type: 'content_block_delta', index, delta: { type: 'text_delta', text: block.text } }]);
    } else {
      events.push(['content_block_start', {
        type: 'content_block_start', index,
        content_block: { type: 'tool_use', id: block.id, name: block.name, input: {} },
      }]);
      events.push(['content_block_delta', {
        type: 'content_block_delta', index,
        delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) },
      }]);
    }
    events.push(['content_block_stop', { type: 'content_block_stop', index }]);
  });
  events.push(['message_delta', {
    type: 'message_delta', delta: { stop_reason: answer.stopReason, stop_sequence: null },
    usage: { output_tokens: 5 },
  }]);
  events.push(['message_stop', { type: 'message_stop' }]);
  return events.map(([name, data]) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`).join('');
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

// Starts the server on a free loopback port. `onRequest(entry)` is called with each logged
// request: {path, body (parsed JSON or null), at (ms since 1970)}. Gives {port, close()}.
export async function startModelServer(onRequest = () => {}) {
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const text = await readBody(request);
    let body = null;
    try { body = text ? JSON.parse(text) : null; } catch { body = null; }
    onRequest({ path: url.pathname, method: request.method, body, at: Date.now() });

    if (request.method === 'GET' && url.pathname === '/v1/models') {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ data: [{ type: 'model', id: 'claude-sonnet-4-5',
        display_name: 'stand-in', created_at: '2025-01-01T00:00:00Z' }], has_more: false }));
    } else if (url.pathname === '/v1/messages/count_tokens') {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ input_tokens: 10 }));
    } else if (request.method === 'POST' && url.pathname === '/v1/messages' && body) {
      const answer = scriptedAnswer(body);
      if (body.stream) {
        response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        response.end(streamEvents(body.model, answer));
      } else {
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end(JSON.stringify(message(body.model, answer)));
      }
    } else {
      response.writeHead(404, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error',
        message: `no ${request.method} ${url.pathname} here` } }));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
