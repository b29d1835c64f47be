// The processes behind the window suite: a private Xvfb, the test harness on a
// data directory, WebKitWebDriver, and the program's window as X sees it.
import { spawn, execFile } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { clearInterval, setInterval } from "node:timers";
import { createServer, connect } from "node:net";
import { once } from "node:events";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Rejects with `what` when `promise` has not settled within `ms`.
export function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Ends a process started here; for a group leader, its whole group too.
export async function stop(child) {
  if (!child) return;
  const running = child.exitCode === null && child.signalCode === null;
  if (!running && !child.groupLeader) return;
  const target = child.groupLeader ? -child.pid : child.pid;
  const signal = (name) => {
    try {
      process.kill(target, name);
    } catch {
      // already gone
    }
  };
  const exited = running ? once(child, "exit") : Promise.resolve();
  signal("SIGTERM");
  const ended = await Promise.race([exited.then(() => true), sleep(3000).then(() => false)]);
  if (!ended) {
    signal("SIGKILL");
    await Promise.race([exited, sleep(2000)]);
  }
  // What the group leaves behind (the program a driver started).
  if (child.groupLeader) signal("SIGKILL");
}

// Xvfb picks a free display itself, so parallel runs never race for one.
export async function startXvfb() {
  const xvfb = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  let log = "";
  xvfb.stderr.on("data", (d) => (log += d));
  let text = "";
  const display = await within(
    10000,
    "Xvfb start",
    new Promise((resolve, reject) => {
      xvfb.stdio[3].on("data", (d) => {
        text += d;
        if (text.includes("\n")) resolve(`:${text.trim()}`);
      });
      xvfb.on("exit", (code) => reject(new Error(`Xvfb exited (${code}): ${log}`)));
      xvfb.on("error", reject);
    }),
  ).catch(async (e) => {
    await stop(xvfb);
    throw e;
  });
  return { process: xvfb, display };
}

// Runs the harness on `dataDir` (with `args` besides) and makes `calls`
// ({cmd, args}) one after the other, each once the one before has answered;
// answers their results in order. An error answer rejects with its text.
export async function harness(binary, dataDir, calls, args = []) {
  const child = spawn(binary, ["--data-dir", dataDir, ...args], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const exited = once(child, "exit");
  const answers = [];
  let buffered = "";
  const send = () => {
    if (answers.length < calls.length) {
      child.stdin.write(JSON.stringify({ id: answers.length, ...calls[answers.length] }) + "\n");
    } else {
      child.stdin.end();
    }
  };
  child.stdout.on("data", (d) => {
    buffered += d;
    let nl;
    while ((nl = buffered.indexOf("\n")) >= 0) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      if (!line.trim()) continue;
      answers.push(JSON.parse(line));
      send();
    }
  });
  send();
  const [code] = await exited;
  if (code !== 0) throw new Error(`vesko-harness exited with ${code}: ${err}`);
  return calls.map((call, id) => {
    const a = answers[id];
    if (!a) throw new Error(`vesko-harness gave no answer to ${call.cmd}: ${err}`);
    if ("err" in a) throw new Error(`${call.cmd} failed: ${a.err}`);
    return a.ok;
  });
}

export async function freePort() {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// True when something accepts connections on the loopback port.
export function listening(port) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// WebKitWebDriver in a process group of its own, so the program it starts goes
// down with it. Given `target` (a program's inspector address), it drives that
// program as it runs instead of starting one.
export async function startDriver(env, target) {
  const port = await freePort();
  const args = [`--port=${port}`, ...(target ? [`--target=${target}`] : [])];
  const driver = spawn("WebKitWebDriver", args, {
    env,
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  driver.groupLeader = true;
  let log = "";
  driver.stdout.on("data", (d) => (log += d));
  driver.stderr.on("data", (d) => (log += d));
  const deadline = Date.now() + 10000;
  while (!(await listening(port))) {
    if (driver.exitCode !== null || Date.now() > deadline) {
      await stop(driver);
      throw new Error(`WebKitWebDriver did not start: ${log}`);
    }
    await sleep(50);
  }
  return { process: driver, port, log: () => log };
}

// The ids of the visible windows titled `title` on `display`.
export function windowsTitled(display, title) {
  return new Promise((resolve) => {
    execFile(
      "xdotool",
      ["search", "--onlyvisible", "--name", `^${title.replace(/[/\\.^$]/g, "\\$&")}$`],
      { env: { ...process.env, DISPLAY: display } },
      (_, stdout) => resolve(String(stdout).split("\n").filter(Boolean)),
    );
  });
}

// Polls `test` until it gives a value; it fails only by its own throw (the cause
// it saw), never by a clock a loaded machine can outrun. `what` names the wait.
export async function waitFor(what, test) {
  for (;;) {
    let value;
    try {
      value = await test();
    } catch (e) {
      throw new Error(`${what}: ${e instanceof Error ? e.message : e}`, { cause: e });
    }
    if (value) return value;
    await sleep(100);
  }
}

// The processor time of the page's main thread (the main thread of the web
// process under the driver's process tree), sampled from /proc every few ms;
// `within(from, to)` is the time it ran (and waited for a processor) over a
// span of wall-clock milliseconds since the epoch, counted over the samples
// around it (so never less than it ran).
export function mainThreadClock(ancestor) {
  const web = processesUnder(ancestor).find((p) => p.name.startsWith("WebKitWebProces"))?.pid;
  if (!web) throw new Error("no web process under the driver");
  const samples = [];
  const sample = () => {
    const [ran, queued] = readFileSync(`/proc/${web}/task/${web}/schedstat`, "utf8").split(" ");
    samples.push({
      at: performance.timeOrigin + performance.now(),
      ran: Number(ran) / 1e6,
      queued: Number(queued) / 1e6,
    });
  };
  sample();
  const timer = setInterval(sample, 5);
  return {
    pid: web,
    stop: () => clearInterval(timer),
    // The time it ran, and the time it waited for a processor.
    within(from, to) {
      const before = samples.findLast((x) => x.at <= from) ?? samples[0];
      const after = samples.find((x) => x.at >= to) ?? samples.at(-1);
      return { ran: after.ran - before.ran, queued: after.queued - before.queued };
    },
  };
}

// A PulseAudio server of the run's own below `dir`: one null sink on a private
// socket, with its own runtime folder and home. `env` are the variables a
// program needs to play into it and see no other server or ALSA device.
export async function startPulse(dir) {
  const runtime = join(dir, "runtime");
  const home = join(dir, "home");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  mkdirSync(home, { recursive: true });
  writeFileSync(join(dir, "no-devices.conf"), "# no sound devices\n");
  const socket = join(dir, "native");
  const env = {
    PULSE_SERVER: `unix:${socket}`,
    PULSE_RUNTIME_PATH: runtime,
    XDG_RUNTIME_DIR: runtime,
    HOME: home,
    ALSA_CONFIG_PATH: join(dir, "no-devices.conf"),
  };
  const server = spawn(
    "pulseaudio",
    [
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--log-target=stderr",
      "--log-level=error",
      "-L",
      `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      "-L",
      "module-null-sink sink_name=vesko_null format=float32le rate=48000 channels=2",
    ],
    { env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "pipe"] },
  );
  let log = "";
  server.stderr.on("data", (d) => (log += d));
  const answers = () =>
    new Promise((resolve) =>
      execFile("pactl", ["info"], { env: { ...process.env, ...env } }, (e) => resolve(!e)),
    );
  for (;;) {
    if (server.exitCode !== null) throw new Error(`pulseaudio ended: ${log}`);
    if (existsSync(socket) && (await answers())) break;
    await sleep(50);
  }
  return { process: server, env };
}

// A program file that starts `program` seeing `drives` (a folder) as /mnt, in
// a mount namespace of its own: each folder `drives/<letter>` is that drive to
// the program, and nothing of the machine's /mnt is touched.
export function onDrives(dir, drives, program) {
  const wrapper = join(dir, "on-drives.sh");
  writeFileSync(
    wrapper,
    `#!/bin/sh\nexec unshare -m --propagation private sh -c 'mount --bind "$0" /mnt && exec "$@"' ` +
      `'${drives}' '${program}' "$@"\n`,
    { mode: 0o755 },
  );
  return wrapper;
}

// The processes under `ancestor` (a pid), by name: [{pid, name}].
export function processesUnder(ancestor) {
  const parent = new Map();
  const name = new Map();
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      name.set(pid, stat.slice(stat.indexOf("(") + 1, close));
      parent.set(pid, stat.slice(close + 2).split(" ")[1]);
    } catch {
      // gone meanwhile
    }
  }
  const under = (pid) => {
    for (let p = parent.get(pid); p && p !== "0"; p = parent.get(p)) {
      if (p === String(ancestor)) return true;
    }
    return false;
  };
  return [...name].filter(([pid]) => under(pid)).map(([pid, n]) => ({ pid: Number(pid), name: n }));
}
