// A stand-in for the host bridge that the desktop shell injects before the page's
// scripts run. It records every invoke and leaves it pending until the test answers
// it, unless a rule answers that command (or that service path) at once.
// Runs in the page as an init script; `initialRules` comes from the test.
(initialRules) => {
  const calls = [];
  const pending = new Map();
  const handlers = new Map();
  const rules = new Map(Object.entries(initialRules || {}));
  const violations = [];
  let seq = 0;

  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const ruleKey = (command, args) =>
    command === 'api' && args && typeof args === 'object' ? `api ${args.path}` : command;

  function settle(entry, outcome) {
    entry.call.settled = true;
    if ('error' in outcome) entry.reject(outcome.error);
    else entry.resolve(copy(outcome.value));
  }

  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  window.__stub = {
    calls,
    violations,
    answer(id, outcome) {
      const entry = pending.get(id);
      if (!entry) throw new Error(`no pending call #${id}`);
      pending.delete(id);
      settle(entry, outcome);
    },
    setRule(key, outcome) {
      if (outcome === null) rules.delete(key);
      else rules.set(key, outcome);
    },
    emit(event) {
      for (const handler of handlers.get(event) || []) handler({ event, payload: null });
    },
    listenerCount(event) {
      return (handlers.get(event) || []).length;
    },
  };

  function invoke(command, args) {
    const call = { id: ++seq, command, args: copy(args), withArgs: arguments.length > 1, settled: false };
    calls.push(call);
    return new Promise((resolve, reject) => {
      const entry = { call, resolve, reject };
      const rule = rules.get(ruleKey(command, args));
      if (rule) settle(entry, rule);
      else pending.set(call.id, entry);
    });
  }

  function listen(event, handler) {
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push(handler);
    return Promise.resolve(handlers.get(event).length);
  }

  window.__QUORVANE__ = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
  });
}
