// Prints how the web's URL parser reads each URL of a JSON corpus: per URL one line with the
// input's UTF-8 bytes in hex, a tab, and a JSON array of the parts (or [false]).
const fs = require('fs');
const corpus = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let text = '';
for (const input of corpus) {
  let parts = [false];
  try {
    const u = new URL(input);
    parts = [true, u.protocol, u.username, u.password, u.hostname, u.host, u.port, u.pathname,
             u.search];
  } catch (e) { /* does not parse */ }
  text += Buffer.from(input, 'utf8').toString('hex') + '\t' + JSON.stringify(parts) + '\n';
}
process.stdout.write(text);
