// Starting orvane-labsim and orvane-fendix of a build for browser tests: each
// in a user's environment inside a temporary folder, on ports of the system's
// choosing, with their start lines read from standard error.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const buildDir = process.env.ORVANE_BUILD_DIR ?? join(import.meta.dirname, '../../build/release');
const pageToken = 'lab-page-test-token';
// Generous: sanitizer builds start slowly on a busy machine.
const startTimeout = 60_000;

class Program {
  constructor(path, args, env) {
    if (!existsSync(path)) throw new Error(`${path} is not built`);
    this.stderr = '';
    this.child = spawn(path, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
  }

  // The first group of `pattern` once it shows on standard error.
  async waitFor(pattern, timeout = startTimeout) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const found = this.stderr.match(pattern);
      if (found) return found[1];
      if (this.child.exitCode !== null) throw new Error(`exited early:\n${this.stderr}`);
      if (Date.now() > deadline) throw new Error(`no ${pattern} in:\n${this.stderr}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    return this.exited;
  }
}

// With `tls` the simulator serves HTTPS under certificates of its own (their
// file is `sim.caFile`) and plays the update host too (`sim.updateFeed`,
// `sim.updateKey`).
export async function startLabsim({ tls = false } = {}) {
  const args = ['--quiet'];
  let caDir = null;
  if (tls) {
    caDir = mkdtempSync(join(tmpdir(), 'orvane-labsim-ca-'));
    args.push('--tls', '--ca-out', join(caDir, 'ca.pem'));
  }
  const sim = new Program(join(buildDir, 'orvane-labsim'), args, { PATH: process.env.PATH });
  sim.fgisBase = await sim.waitFor(/labsim FGIS: (\S+)/);
  sim.page = await sim.waitFor(/labsim lab page: (\S+)/);
  sim.origin = new URL(sim.page).origin;
  if (tls) {
    sim.caFile = join(caDir, 'ca.pem');
    sim.updateFeed = await sim.waitFor(/ORVANE_FENDIX_UPDATE_FEED=(\S+)/);
    sim.updateKey = await sim.waitFor(/ORVANE_FENDIX_UPDATE_KEY=(\S+)/);
    const stopSim = sim.stop.bind(sim);
    sim.stop = async () => {
      const exit = await stopSim();
      rmSync(caDir, { recursive: true, force: true });
      return exit;
    };
  }
  return sim;
}

// orvane-fendix serving its pages instead of opening a window, its bridge on
// a free loopback port, admitting pages of `origin`.
// `env` adds to or replaces the environment below; `program` runs another
// copy of the program than the build's. The page server's address is
// `app.pages`, the page with its access key `app.pageUrl`.
export async function startFendix({ fgisBase, origin, env: extra = {}, program = null }) {
  const root = mkdtempSync(join(tmpdir(), 'orvane-lab-page-'));
  const dirs = {};
  for (const sub of ['home', 'config', 'run', 'data', 'cache', 'profile']) {
    dirs[sub] = join(root, sub);
    mkdirSync(dirs[sub]);
  }
  chmodSync(dirs.run, 0o700);
  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_RUNTIME_DIR: dirs.run,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    ORVANE_FENDIX_PROFILE: dirs.profile,
    ORVANE_FENDIX_LOCAL_ADDRESS: '127.0.0.1:0',
    ORVANE_UI_ADDRESS: '127.0.0.1:0',
    ORVANE_UI_TOKEN: pageToken,
    ORVANE_FENDIX_FGIS_BASE: fgisBase,
    ORVANE_FENDIX_ALLOWED_ORIGINS: origin,
  };
  if (process.env.ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.ASAN_OPTIONS;
  Object.assign(env, extra);
  const app = new Program(program ?? join(buildDir, 'orvane-fendix'), [], env);
  const stopApp = app.stop.bind(app);
  app.stop = async () => {
    const exit = await stopApp();
    rmSync(root, { recursive: true, force: true });
    return exit;
  };
  const pages = await app.waitFor(/страницы: http:\/\/([0-9.]+:[0-9]+)\//);
  const reply = await fetch(`http://${pages}/call/Desktop/GetState`, {
    method: 'POST',
    headers: {
      Origin: `http://${pages}`,
      Authorization: `Bearer ${pageToken}`,
      'Content-Type': 'application/json',
    },
    body: '[]',
  });
  if (!reply.ok) throw new Error(`GetState: HTTP ${reply.status} ${await reply.text()}`);
  const state = await reply.json();
  app.bridge = `ws://${state.bridge.address}/`;
  app.pages = pages;
  app.pageUrl = `http://${pages}/#token=${pageToken}`;
  app.profile = dirs.profile;
  return app;
}
