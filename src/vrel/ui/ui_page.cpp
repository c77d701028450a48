#include "vrel/ui/ui_page.hpp"

namespace vrel::ui {
namespace {

constexpr std::string_view kHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>vrel: agents and messages</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/app.css?token={{TOKEN}}">
<script src="/app.js?token={{TOKEN}}" defer></script>
</head>
<body>
<header>
  <h1>vrel</h1>
  <span id="connection" class="connection" data-state="connecting">connecting</span>
</header>
<main>
  <aside>
    <h2>Agents</h2>
    <ul id="agents"></ul>
    <p id="no-agents" class="hint">No agent has joined yet.</p>
  </aside>
  <section class="conversation">
    <div class="filters">
      <label>Agent <select id="filter-agent"><option value="">all agents</option></select></label>
      <label>Text <input id="filter-text" type="search" placeholder="search the messages"></label>
    </div>
    <ol id="timeline"></ol>
    <p id="no-messages" class="hint">No messages.</p>
    <form id="send-form" autocomplete="off">
      <label>From <input id="send-from" value="human" required></label>
      <label>To <select id="send-to"><option value="*">everyone</option></select></label>
      <textarea id="send-body" rows="2" placeholder="Write a message" required></textarea>
      <button id="send-button" type="submit">Send</button>
      <output id="send-result"></output>
    </form>
  </section>
</main>
</body>
</html>
)html";

constexpr std::string_view kCss = R"css(:root {
  --ink: #1d232a; --muted: #5c6773; --line: #d8dee4; --paper: #f6f8fa; --card: #fff;
  --online: #1a7f37; --offline: #8c959f; --pending: #9a6700; --accent: #0969da;
  font-family: system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--ink);
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--paper); height: 100vh; display: flex; flex-direction: column; }
header { display: flex; align-items: center; gap: 1rem; padding: .6rem 1.2rem;
  background: var(--ink); color: #fff; }
header h1 { font-size: 1.1rem; margin: 0; letter-spacing: .05em; }
.connection { font-size: .8rem; padding: .1rem .5rem; border-radius: 1rem; background: #57606a; }
.connection[data-state="live"] { background: var(--online); }
main { flex: 1; display: flex; min-height: 0; }
aside { width: 16rem; padding: 1rem; border-right: 1px solid var(--line); overflow-y: auto;
  background: var(--card); }
h2 { font-size: .8rem; text-transform: uppercase; color: var(--muted); margin: 0 0 .6rem; }
#agents { list-style: none; margin: 0; padding: 0; }
#agents li { padding: .45rem .5rem; border-radius: .4rem; cursor: pointer; display: grid;
  grid-template-columns: auto 1fr auto; gap: .1rem .5rem; align-items: center; }
#agents li:hover, #agents li.selected { background: var(--paper); }
.dot { width: .6rem; height: .6rem; border-radius: 50%; background: var(--offline); }
.online .dot { background: var(--online); }
.agent-name { font-weight: 600; overflow-wrap: anywhere; }
.agent-meta { grid-column: 2 / 4; font-size: .75rem; color: var(--muted); }
.pending-count { font-size: .75rem; background: var(--pending); color: #fff; border-radius: 1rem;
  padding: 0 .45rem; }
.pending-count[data-count="0"] { background: var(--line); color: var(--muted); }
.conversation { flex: 1; display: flex; flex-direction: column; min-width: 0; }
.filters { display: flex; gap: 1rem; padding: .7rem 1rem; border-bottom: 1px solid var(--line);
  background: var(--card); font-size: .85rem; }
.filters input { width: 16rem; }
#timeline { flex: 1; overflow-y: auto; list-style: none; margin: 0; padding: 1rem; }
.message { background: var(--card); border: 1px solid var(--line); border-radius: .5rem;
  padding: .55rem .8rem; margin-bottom: .6rem; max-width: 52rem; }
.message-head { display: flex; gap: .6rem; align-items: baseline; font-size: .8rem;
  color: var(--muted); }
.route { font-weight: 600; color: var(--ink); }
.status { margin-left: auto; border-radius: 1rem; padding: 0 .45rem; font-size: .72rem; }
.status.pending { background: #fff8c5; color: var(--pending); }
.status.delivered { background: #dafbe1; color: var(--online); }
.body { white-space: pre-wrap; overflow-wrap: anywhere; margin: .35rem 0 0;
  font-family: ui-monospace, "SFMono-Regular", Menlo, Consolas, monospace; font-size: .85rem; }
.hint { color: var(--muted); font-size: .85rem; padding: 0 1rem; }
.hint[hidden] { display: none; }
#send-form { display: grid; grid-template-columns: auto auto 1fr auto; gap: .5rem .8rem;
  align-items: end; padding: .8rem 1rem; border-top: 1px solid var(--line);
  background: var(--card); font-size: .85rem; }
#send-form label { display: flex; flex-direction: column; gap: .2rem; }
#send-from { width: 8rem; }
#send-body { resize: vertical; font: inherit; padding: .4rem; }
#send-button { padding: .45rem 1.2rem; background: var(--accent); color: #fff; border: 0;
  border-radius: .4rem; font-weight: 600; cursor: pointer; }
#send-result { grid-column: 1 / 5; color: var(--muted); min-height: 1em; }
#send-result.error { color: #cf222e; }
)css";

constexpr std::string_view kScript = R"js('use strict';
// The page of `vrel ui`. Every request carries the token of the page's own address. Message
// texts are only ever put in as text (textContent), never as HTML.
(() => {
  const token = new URLSearchParams(location.search).get('token') || '';
  const $ = (id) => document.getElementById(id);
  const recentLimit = 500;
  let agents = [];
  let selectedAgent = '';

  function address(path, params = {}) {
    const url = new URL(path, location.origin);
    url.searchParams.set('token', token);
    for (const [key, value] of Object.entries(params)) {
      if (value !== '' && value !== undefined) url.searchParams.set(key, value);
    }
    return url;
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function when(seconds) {
    return new Date(seconds * 1000).toLocaleString();
  }

  function fillSelect(select, first, keep) {
    const previous = select.value;
    select.replaceChildren(first);
    for (const agent of agents) {
      const option = element('option', '', agent.id);
      option.value = agent.id;
      select.append(option);
    }
    select.value = keep && agents.some((a) => a.id === previous) ? previous : first.value;
  }

  function renderAgents(list) {
    agents = list;
    const items = list.map((agent) => {
      const item = element('li', agent.online ? 'agent online' : 'agent offline');
      item.dataset.id = agent.id;
      if (agent.id === selectedAgent) item.classList.add('selected');
      const count = element('span', 'pending-count', String(agent.pending));
      count.dataset.count = String(agent.pending);
      count.title = 'messages waiting';
      item.append(element('span', 'dot'), element('span', 'agent-name', agent.id), count,
        element('span', 'agent-meta', (agent.online ? 'online' : 'offline') + ' · ' + agent.state));
      item.addEventListener('click', () => {
        selectedAgent = selectedAgent === agent.id ? '' : agent.id;
        $('filter-agent').value = selectedAgent;
        renderAgents(agents);
        loadMessages();
      });
      return item;
    });
    $('agents').replaceChildren(...items);
    $('no-agents').hidden = list.length > 0;
    const allAgents = element('option', '', 'all agents');
    allAgents.value = '';
    fillSelect($('filter-agent'), allAgents, true);
    $('filter-agent').value = selectedAgent;
    const everyone = element('option', '', 'everyone');
    everyone.value = '*';
    fillSelect($('send-to'), everyone, true);
  }

  function renderMessages(list) {
    const timeline = $('timeline');
    const atBottom = timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight < 40;
    const items = list.map((message) => {
      const item = element('li', 'message');
      item.dataset.to = message.to;
      item.dataset.id = String(message.id);
      const head = element('div', 'message-head');
      const route = element('span', 'route');
      route.append(element('span', 'from', message.from || '(no sender)'), ' → ',
        element('span', 'to', message.to));
      const delivered = message.delivered_at !== null;
      const status = element('span', 'status ' + (delivered ? 'delivered' : 'pending'),
        delivered ? 'delivered' : 'pending');
      if (delivered && message.delivered_at > 1) status.title = when(message.delivered_at);
      head.append(route, element('time', 'created', when(message.created_at)), status);
      item.append(head, element('p', 'body', message.body));
      return item;
    });
    timeline.replaceChildren(...items);
    $('no-messages').hidden = list.length > 0;
    if (atBottom) timeline.scrollTop = timeline.scrollHeight;
  }

  async function getJson(path, params) {
    const response = await fetch(address(path, params), { cache: 'no-store' });
    if (!response.ok) throw new Error(await response.text());
    return response.json();
  }

  let loading = null;
  let again = false;
  // One load at a time; a change that comes meanwhile asks for one more afterwards.
  async function loadMessages() {
    if (loading) {
      again = true;
      return loading;
    }
    loading = (async () => {
      do {
        again = false;
        try {
          renderMessages(await getJson('/api/messages', {
            agent: selectedAgent, grep: $('filter-text').value, limit: recentLimit,
          }));
        } catch (error) {
          console.error(error);
        }
      } while (again);
    })();
    await loading;
    loading = null;
  }

  function connect() {
    const events = new EventSource(address('/api/events'));
    const connection = $('connection');
    events.addEventListener('open', () => {
      connection.dataset.state = 'live';
      connection.textContent = 'live';
      loadMessages();
    });
    events.addEventListener('error', () => {
      connection.dataset.state = 'connecting';
      connection.textContent = 'reconnecting';
    });
    events.addEventListener('agents', (event) => renderAgents(JSON.parse(event.data)));
    events.addEventListener('messages', () => loadMessages());
  }

  async function send(event) {
    event.preventDefault();
    const result = $('send-result');
    const to = $('send-to').value;
    const request = { from: $('send-from').value, body: $('send-body').value };
    if (to === '*') request.all = true; else request.to = to;
    result.className = '';
    result.textContent = 'sending…';
    try {
      const response = await fetch(address('/api/send'), {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(request),
      });
      const outcome = await response.json();
      if (!response.ok) throw new Error(outcome.error || response.statusText);
      const targets = outcome.targets || [outcome];
      result.textContent = targets.length === 0 ? 'nobody to send to'
        : targets.map((t) => t.target + ': ' + t.status).join(', ');
      if (targets.some((t) => t.status === 'failed')) result.className = 'error';
      else $('send-body').value = '';
    } catch (error) {
      result.className = 'error';
      result.textContent = 'not sent: ' + error.message;
    }
  }

  let typing = null;
  $('filter-text').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(loadMessages, 200);
  });
  $('filter-agent').addEventListener('change', () => {
    selectedAgent = $('filter-agent').value;
    renderAgents(agents);
    loadMessages();
  });
  $('send-form').addEventListener('submit', send);
  connect();
})();
)js";

}  // namespace

std::string page_html(std::string_view token) {
  std::string html(kHtml);
  constexpr std::string_view kPlaceholder = "{{TOKEN}}";
  for (std::size_t at = html.find(kPlaceholder); at != std::string::npos;
       at = html.find(kPlaceholder, at + token.size())) {
    html.replace(at, kPlaceholder.size(), token);
  }
  return html;
}

std::string_view page_css() { return kCss; }
std::string_view page_script() { return kScript; }

}  // namespace vrel::ui
