import Database from "better-sqlite3";
import { mkdirSync } from "node:fs";
import { dirname } from "node:path";
import { Checkpointer } from "./checkpointer.ts";
import { BACKUP_SCHEMA } from "./backupSchema.ts";
import { RowCache, touches, writeTargets, type Dependency, type WriteTarget } from "./rowCache.ts";
import { ADDED_COLUMNS, MIGRATIONS, MOVED_PICTURES, SCHEMA, SCHEMA_VERSION } from "./schema.ts";

type Param = string | number | bigint | Buffer | null;

/** A prepared statement with what it writes and, once worked out, the caches that write empties. */
interface Prepared {
  statement: Database.Statement;
  targets: WriteTarget[];
  clears: RowCache<unknown, unknown>[] | null;
}

// A thin layer over better-sqlite3 that caches prepared statements by their text. Every call is
// synchronous, so a handler that reads and writes without awaiting in between runs as one unit
// on the event loop; `tx` makes such a unit atomic on disk as well. Every statement tells the
// row caches (`cache`) what it writes before it runs, so they never serve a row older than that.
export class Db {
  readonly raw: Database.Database;
  private readonly statements = new Map<string, Prepared>();
  private readonly caches: RowCache<unknown, unknown>[] = [];
  private readonly cachesByName = new Map<string, RowCache<unknown, unknown>>();
  private readonly checkpointer: Checkpointer | null = null;

  constructor(file: string) {
    if (file !== ":memory:") mkdirSync(dirname(file), { recursive: true });
    this.raw = new Database(file);
    this.raw.pragma("journal_mode = WAL");
    this.raw.pragma("synchronous = NORMAL");
    this.raw.pragma("foreign_keys = ON");
    this.raw.pragma("busy_timeout = 5000");
    const version = this.raw.pragma("user_version", { simple: true }) as number;
    if (version > SCHEMA_VERSION) {
      this.raw.close();
      throw new Error(`The data file ${file} was written by a newer version of the service.`);
    }
    this.raw.transaction(() => {
      for (const [table, column, definition] of ADDED_COLUMNS) {
        const exists = this.raw.prepare(`SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?`).get(table);
        const columns = exists ? (this.raw.pragma(`table_info(${table})`) as { name: string }[]).map((c) => c.name) : null;
        if (columns && !columns.includes(column)) this.raw.exec(`ALTER TABLE ${table} ADD COLUMN ${column} ${definition}`);
      }
      this.raw.exec(SCHEMA);
      this.raw.exec(BACKUP_SCHEMA);
      for (const [table, column, typeColumn, to, toKey, toColumn] of MOVED_PICTURES) {
        const columns = (this.raw.pragma(`table_info(${table})`) as { name: string }[]).map((c) => c.name);
        if (!columns.includes(column)) continue;
        this.raw.exec(
          `INSERT OR REPLACE INTO ${to} (${toKey}, ${toColumn}, type)
           SELECT id, ${column}, COALESCE(${typeColumn}, 'image/jpeg') FROM ${table} WHERE ${column} IS NOT NULL;
           ALTER TABLE ${table} DROP COLUMN ${column};
           ALTER TABLE ${table} DROP COLUMN ${typeColumn};`,
        );
      }
      for (const [since, sql] of MIGRATIONS) if (version < since) this.raw.exec(sql);
      this.raw.pragma(`user_version = ${SCHEMA_VERSION}`);
    })();
    if (file !== ":memory:") {
      this.raw.pragma("wal_autocheckpoint = 0");
      this.checkpointer = new Checkpointer(file);
    }
  }

  /** Resolves once the background checkpoints run. */
  async started(): Promise<void> {
    await this.checkpointer?.ready;
  }

  get inTransaction(): boolean {
    return this.raw.inTransaction;
  }

  /**
   * The cache called `name`, made on first use, emptied by every write to what `deps` names (see
   * rowCache.ts). One name always comes with the same dependencies.
   */
  cache<K, V>(name: string, deps: Dependency[]): RowCache<K, V> {
    let cache = this.cachesByName.get(name);
    if (!cache) {
      cache = new RowCache<unknown, unknown>(this, deps);
      this.cachesByName.set(name, cache);
      this.caches.push(cache);
      for (const prepared of this.statements.values()) prepared.clears = null;
    }
    return cache as RowCache<K, V>;
  }

  private prepare(key: string, make: () => Database.Statement, sql: string): Database.Statement {
    let prepared = this.statements.get(key);
    if (!prepared) {
      prepared = { statement: make(), targets: writeTargets(sql), clears: null };
      this.statements.set(key, prepared);
    }
    if (prepared.targets.length > 0) {
      const targets = prepared.targets;
      prepared.clears ??= this.caches.filter((cache) => targets.some((target) => touches(cache.deps, target)));
      for (const cache of prepared.clears) cache.clear();
    }
    return prepared.statement;
  }

  private stmt(sql: string): Database.Statement {
    return this.prepare(sql, () => this.raw.prepare(sql), sql);
  }

  one<T>(sql: string, ...params: Param[]): T | undefined {
    return this.stmt(sql).get(...params) as T | undefined;
  }

  all<T>(sql: string, ...params: Param[]): T[] {
    return this.stmt(sql).all(...params) as T[];
  }

  /** The first column of every row, without building an object per row. */
  column<T>(sql: string, ...params: Param[]): T[] {
    return this.prepare(`pluck:${sql}`, () => this.raw.prepare(sql).pluck(), sql).all(...params) as T[];
  }

  run(sql: string, ...params: Param[]): Database.RunResult {
    return this.stmt(sql).run(...params);
  }

  /** Runs `fn` in a transaction, or inside the one already open (no nested savepoint). */
  tx<T>(fn: () => T): T {
    if (this.raw.inTransaction) return fn();
    try {
      return this.raw.transaction(fn)();
    } catch (error) {
      // The writes were rolled back; caches emptied by them hold nothing newer, but empty them
      // all again so that no reading can outlive a failed commit.
      for (const cache of this.caches) cache.clear();
      throw error;
    }
  }

  async close(): Promise<void> {
    await this.checkpointer?.stop();
    this.raw.close();
  }
}
