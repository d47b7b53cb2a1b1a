// The development start's sample people, step by step (scripts/sample-people.sh runs it):
//   cli.ts accounts DIR      prints the seed file for the service's --seed, or nothing when DIR has them
//   cli.ts converse DIR URL  writes the conversation through the service at URL, then prints how to sign in
//   cli.ts help DIR          prints how to sign in as the people DIR already has (no passwords)
//   cli.ts chat DIR          prints the conversation's chat id and the second person's browser profile
import { accountsFile, readRecord, signInHelp, writeConversation } from "./people";

const [command, dir, url] = process.argv.slice(2);

function fail(message: string): never {
  console.error(`sample people: ${message}`);
  process.exit(1);
}

if (!dir) fail("usage: cli.ts accounts|converse|help|chat DIR [URL]");
switch (command) {
  case "accounts": {
    const file = accountsFile(dir);
    if (file) console.log(file);
    break;
  }
  case "converse": {
    if (!url) fail("converse needs the service's address.");
    try {
      const accounts = await writeConversation(dir, url, (line) => console.log(line));
      console.log(signInHelp(readRecord(dir)!, accounts));
    } catch (error) {
      fail(`the sample conversation could not be written: ${(error as Error).message}`);
    }
    break;
  }
  case "help": {
    const record = readRecord(dir);
    if (record) console.log(signInHelp(record, null));
    break;
  }
  case "chat": {
    const record = readRecord(dir);
    if (record) console.log(`${record.chat_id}\n${record.browser_profile}`);
    break;
  }
  default:
    fail(`unknown step '${command}'.`);
}
