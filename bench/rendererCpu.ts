// The CPU the browsers a benchmark launched spend on their pages, read from /proc: the renderer
// processes below this one.
import { readdirSync, readFileSync } from "node:fs";

const TICKS_PER_SECOND = 100;

/** Processes started below this one, read from /proc: the browser this benchmark launched and its helpers. */
function descendants(): { pid: number; cmdline: string }[] {
  const parents = new Map<number, number>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // The process ended while the list was read.
    }
  }
  const mine = new Set([process.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, parent] of parents) if (mine.has(parent) && !mine.has(pid)) (mine.add(pid), (grew = true));
  }
  mine.delete(process.pid);
  return [...mine].flatMap((pid) => {
    try {
      return [{ pid, cmdline: readFileSync(`/proc/${pid}/cmdline`, "utf8").replace(/\0/g, " ") }];
    } catch {
      return [];
    }
  });
}

/** CPU time in ms (user and system) the page's renderer processes have used so far. */
export function rendererCpu(): number {
  let ticks = 0;
  for (const { pid, cmdline } of descendants()) {
    if (!cmdline.includes("--type=renderer")) continue;
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1]!.split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // A renderer that ended holds no page.
    }
  }
  return (ticks * 1000) / TICKS_PER_SECOND;
}
