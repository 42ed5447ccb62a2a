#!/usr/bin/env python3
"""Loads the timelines the tool writes in the Chromium DevTools Performance
panel, as an engineer opens them, and fails when the viewer reports an error.

Headless Chromium (Debian's chromium) is driven through its DevTools protocol
on a pipe; the DevTools front end comes from the browser's own debugging
server on the loopback address. Each timeline is given to the panel's file
input, and the panel must show it (its details tabs appear) without any
exception or console error on the way (a slice end without a name stopped
it with "Cannot read properties of undefined (reading 'endsWith')").

    devtools_check.py TOOL SOURCE_DIR

Exit status 0 when every timeline loads, 1 when one does not, 77 (skipped)
when chromium is not installed.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

# The panel draws the tracks on a canvas; the tabs under them (Summary,
# Bottom-up, ...) come only with a loaded timeline.
LOADED = 'Bottom-up'

# Every text node of the page, shadow trees included, without style sheets.
PAGE_TEXT = """(() => { const out = []; const walk = (n) => {
  if (n.nodeName === 'STYLE' || n.nodeName === 'SCRIPT') return;
  if (n.nodeType === 3) { const t = n.textContent.trim(); if (t) out.push(t); }
  if (n.shadowRoot) walk(n.shadowRoot); for (const c of n.childNodes) walk(c); };
  walk(document.body); return out.join(' | '); })()"""

# The Performance tab, clicked; and the panel's file input, found.
CLICK_PERFORMANCE = """(() => { let hit = null; const walk = (n) => { if (hit) return;
  if (n.getAttribute && n.getAttribute('role') === 'tab' && (n.textContent || '').trim() === 'Performance') { hit = n; return; }
  if (n.shadowRoot) walk(n.shadowRoot); for (const c of n.children || []) walk(c); };
  walk(document.documentElement); if (!hit) return false;
  hit.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); hit.click(); return true; })()"""
FILE_INPUT = """(() => { let found = null; const walk = (n) => { if (found) return;
  if (n.nodeName === 'INPUT' && n.type === 'file') { found = n; return; }
  if (n.shadowRoot) walk(n.shadowRoot); for (const c of n.children || []) walk(c); };
  walk(document.documentElement); return found; })()"""


class Browser:
    """Headless Chromium on a DevTools protocol pipe (fds 3 and 4)."""

    def __init__(self, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        command = ('exec 3<&%d 4>&%d; exec chromium --headless=new --no-sandbox --disable-gpu --no-first-run '
                   '--remote-debugging-pipe --remote-debugging-port=0 --user-data-dir=%s about:blank'
                   % (to_browser_r, from_browser_w, profile))
        self.process = subprocess.Popen(['bash', '-c', command], pass_fds=(to_browser_r, from_browser_w),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id = 0
        self.buffer = b''
        self.events = []
        # The pipe answers once the browser is up, its debugging server
        # listening and the server's port written.
        self.call('Browser.getVersion')
        self.port = open(os.path.join(profile, 'DevToolsActivePort')).read().split()[0]

    def _read(self):
        while b'\0' not in self.buffer:
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise EOFError('the browser closed its pipe')
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b'\0', 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        os.write(self.to_browser, json.dumps(message).encode() + b'\0')
        while True:
            reply = self._read()
            if reply.get('id') == self.next_id:
                if 'error' in reply:
                    raise RuntimeError('%s: %s' % (method, reply['error']))
                return reply.get('result', {})
            self.events.append(reply)

    def evaluate(self, session, expression, by_value=True):
        result = self.call('Runtime.evaluate', {'expression': expression, 'returnByValue': by_value}, session)
        return result.get('result', {})

    def wait_for(self, session, condition, within_ms):
        """Whether the page's condition held within the time: the page looks
        again at each frame it draws, so the wait follows the front end's own
        work rather than a sleep here."""
        expression = ('new Promise((resolve) => { const end = performance.now() + %d; const look = () => {'
                      ' const held = !!(%s); if (held || performance.now() > end) resolve(held);'
                      ' else requestAnimationFrame(look); }; look(); })' % (within_ms, condition))
        result = self.call('Runtime.evaluate', {'expression': expression, 'awaitPromise': True,
                                                 'returnByValue': True}, session)
        return result.get('result', {}).get('value', False)

    def close(self):
        try:
            self.call('Browser.close')
        except (EOFError, OSError, RuntimeError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def errors_of(browser, session):
    """The exceptions and console errors the page reported so far."""
    found = []
    for event in browser.events:
        if event.get('sessionId') != session:
            continue
        params = event.get('params', {})
        if event.get('method') == 'Runtime.exceptionThrown':
            found.append(params.get('exceptionDetails', {}).get('exception', {}).get('description', str(params)))
        elif event.get('method') == 'Runtime.consoleAPICalled' and params.get('type') in ('error', 'assert'):
            found.append(' '.join(str(a.get('description', a.get('value', ''))) for a in params.get('args', [])))
    return found


def load(browser, path):
    """'' when the panel shows the timeline, else what went wrong."""
    target = browser.call('Target.createTarget',
                          {'url': 'http://127.0.0.1:%s/devtools/trace_app.html' % browser.port})['targetId']
    session = browser.call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
    try:
        browser.call('Runtime.enable', session=session)
        browser.call('DOM.enable', session=session)
        if not browser.wait_for(session, CLICK_PERFORMANCE, 30000):
            return 'no Performance panel'
        if not browser.wait_for(session, FILE_INPUT, 30000):
            return 'no file input in the Performance panel'
        found = browser.evaluate(session, FILE_INPUT, by_value=False)
        browser.call('DOM.setFileInputFiles', {'files': [path], 'objectId': found['objectId']}, session)
        # A second at a time, so that an error the page reports ends the wait.
        for _ in range(30):
            problems = errors_of(browser, session)
            if problems:
                return problems[0].split('\n')[0]
            if browser.wait_for(session, '%s.includes(%s)' % (PAGE_TEXT, json.dumps(LOADED)), 1000):
                # Two frames more, for an error reported as the tracks draw.
                browser.call('Runtime.evaluate', {'expression': 'new Promise((r) => requestAnimationFrame(() =>'
                                                                ' requestAnimationFrame(r)))',
                                                  'awaitPromise': True}, session)
                problems = errors_of(browser, session)
                return problems[0].split('\n')[0] if problems else ''
        problems = errors_of(browser, session)
        return problems[0].split('\n')[0] if problems else 'the panel did not show the timeline'
    finally:
        browser.call('Target.closeTarget', {'targetId': target})


def main():
    tool, source = sys.argv[1], sys.argv[2]
    if not shutil.which('chromium'):
        print("SKIP: Debian's chromium is not installed: no viewer to load the timelines in")
        return 77
    work = tempfile.mkdtemp(prefix='rilvex-devtools.')
    try:
        def run(*args):
            subprocess.run([tool] + list(args), cwd=work, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        run('tone', 'tone.wav', '--seconds', '0.2')
        runs = {
            'power.json': ['power', 'D3', 'D0', '--timeline', 'power.json'],
            'play.json': ['play', 'tone.wav', '--timeline', 'play.json'],
            'record.json': ['record', 'take.wav', '--duration', '0.1', '--timeline', 'record.json'],
            'run.json': ['run', os.path.join(source, 'examples', 'play-exact.toml'), '--timeline', 'run.json'],
            'race-two-processors.json': ['race', 'position', '--seed', '3', '--timeline', 'race-two-processors.json'],
            'race-startup.json': ['race', 'startup', '--seed', '2', '--timeline', 'race-startup.json'],
        }
        for args in runs.values():
            run(*args)
        browser = Browser(os.path.join(work, 'profile'))
        failed = 0
        try:
            for name in runs:
                problem = load(browser, os.path.join(work, name))
                print('%-26s %s' % (name, problem or 'loads'))
                failed += bool(problem)
        finally:
            browser.close()
        print('%d passed, %d failed' % (len(runs) - failed, failed))
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
