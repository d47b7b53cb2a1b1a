// Rows the hottest requests read again and again (a session by its token, a chat's settings, a
// membership, a chat's member list, a session's device) are kept in memory between requests. A
// cache is emptied whenever a statement writes a column it depends on, so nothing served from it
// can be older than the last write: the service has one connection to its file and every write
// goes through `Db`, which tells the caches before the statement runs.

/** A table and the columns a statement assigns; null when rows are added or removed. */
export interface WriteTarget {
  table: string;
  columns: ReadonlySet<string> | null;
}

const INSERT = /\b(?:INSERT(?:\s+OR\s+\w+)?|REPLACE)\s+INTO\s+("?)(\w+)\1/gi;
const DELETE = /\bDELETE\s+FROM\s+("?)(\w+)\1/gi;
const UPDATE = /\bUPDATE(?:\s+OR\s+\w+)?\s+("?)(\w+)\1\s+SET\b/gi;

/**
 * What a statement writes, read from its text. An insert, a replace or a delete changes which rows
 * exist; an update changes the columns its SET clause names. Anything this reading cannot follow
 * counts as a write to every column of the table, so the answer is never narrower than the truth.
 */
export function writeTargets(sql: string): WriteTarget[] {
  const targets: WriteTarget[] = [];
  for (const match of sql.matchAll(INSERT)) targets.push({ table: match[2].toLowerCase(), columns: null });
  for (const match of sql.matchAll(DELETE)) targets.push({ table: match[2].toLowerCase(), columns: null });
  for (const match of sql.matchAll(UPDATE)) {
    targets.push({ table: match[2].toLowerCase(), columns: assignedColumns(sql, match.index! + match[0].length) });
  }
  return targets;
}

const CLAUSE_END = /^(?:WHERE|RETURNING|FROM|ORDER|LIMIT)\b/i;

/** The columns assigned by the SET clause starting at `from`; null when it cannot be read. */
function assignedColumns(sql: string, from: number): Set<string> | null {
  const columns = new Set<string>();
  let depth = 0;
  let start = from;
  const take = (end: number): boolean => {
    const assignment = sql.slice(start, end);
    const single = /^\s*"?(\w+)"?\s*=(?!=)/.exec(assignment);
    const list = /^\s*\(([\w\s",]+)\)\s*=(?!=)/.exec(assignment);
    if (single) columns.add(single[1].toLowerCase());
    else if (list) for (const name of list[1].split(",")) columns.add(name.replace(/"/g, "").trim().toLowerCase());
    else return false;
    return true;
  };
  for (let i = from; i < sql.length; i++) {
    const c = sql[i];
    if (c === "'" || c === '"') {
      const close = sql.indexOf(c, i + 1);
      if (close < 0) return null;
      i = close;
    } else if (c === "(") depth++;
    else if (c === ")") depth--;
    else if (depth === 0 && c === ",") {
      if (!take(i)) return null;
      start = i + 1;
    } else if (depth === 0 && /\s/.test(c) && CLAUSE_END.test(sql.slice(i + 1))) {
      return take(i + 1) ? columns : null;
    }
  }
  return depth === 0 && take(sql.length) ? columns : null;
}

/**
 * A dependency of a cache: a table, and either the columns whose change matters (any row added or
 * removed matters too) or every column but those listed in `except`.
 */
export type Dependency = { table: string; columns: string[] } | { table: string; except: string[] };

/** Whether a write to `target` changes something a cache with `deps` depends on. */
export function touches(deps: readonly Dependency[], target: WriteTarget): boolean {
  for (const dep of deps) {
    if (dep.table !== target.table) continue;
    if (target.columns === null) return true;
    if ("columns" in dep) {
      if (dep.columns.some((c) => target.columns!.has(c))) return true;
    } else {
      for (const column of target.columns) if (!dep.except.includes(column)) return true;
    }
  }
  return false;
}

/** The part of `Db` a cache needs: whether a transaction is open. */
export interface CacheHost {
  readonly inTransaction: boolean;
}

/**
 * Values by key, emptied by any write its dependencies name. A value read while a transaction is
 * open is not kept, since that transaction may still be rolled back; nor is a missing row.
 */
export class RowCache<K, V> {
  private readonly values = new Map<K, V>();

  constructor(
    private readonly host: CacheHost,
    readonly deps: readonly Dependency[],
    private readonly limit = 20_000,
  ) {}

  get(key: K, load: () => V | undefined): V | undefined {
    const held = this.values.get(key);
    if (held !== undefined) return held;
    const value = load();
    if (value !== undefined && !this.host.inTransaction) {
      if (this.values.size >= this.limit) this.values.clear();
      this.values.set(key, value);
    }
    return value;
  }

  clear(): void {
    this.values.clear();
  }
}
