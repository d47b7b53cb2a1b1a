import Database from "better-sqlite3";
import { mkdirSync } from "node:fs";
import { dirname } from "node:path";
import { Checkpointer } from "./checkpointer.ts";
import { BACKUP_SCHEMA } from "./backupSchema.ts";
import { ADDED_COLUMNS, MIGRATIONS, SCHEMA, SCHEMA_VERSION } from "./schema.ts";

type Param = string | number | bigint | Buffer | null;

// A thin layer over better-sqlite3 that caches prepared statements by their text. Every call is
// synchronous, so a handler that reads and writes without awaiting in between runs as one unit
// on the event loop; `tx` makes such a unit atomic on disk as well.
export class Db {
  readonly raw: Database.Database;
  private readonly statements = new Map<string, Database.Statement>();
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

  private stmt(sql: string): Database.Statement {
    let statement = this.statements.get(sql);
    if (!statement) {
      statement = this.raw.prepare(sql);
      this.statements.set(sql, statement);
    }
    return statement;
  }

  one<T>(sql: string, ...params: Param[]): T | undefined {
    return this.stmt(sql).get(...params) as T | undefined;
  }

  all<T>(sql: string, ...params: Param[]): T[] {
    return this.stmt(sql).all(...params) as T[];
  }

  /** The first column of every row, without building an object per row. */
  column<T>(sql: string, ...params: Param[]): T[] {
    const key = `pluck:${sql}`;
    let statement = this.statements.get(key);
    if (!statement) {
      statement = this.raw.prepare(sql).pluck();
      this.statements.set(key, statement);
    }
    return statement.all(...params) as T[];
  }

  run(sql: string, ...params: Param[]): Database.RunResult {
    return this.stmt(sql).run(...params);
  }

  /** Runs `fn` in a transaction, or inside the one already open (no nested savepoint). */
  tx<T>(fn: () => T): T {
    if (this.raw.inTransaction) return fn();
    return this.raw.transaction(fn)();
  }

  async close(): Promise<void> {
    await this.checkpointer?.stop();
    this.raw.close();
  }
}
