// The page's own base64 (portal/src/shared/download.ts), run as the page runs it, for
// differential.py. Reads {"encode": [hex...], "decode": [hex...]} on stdin and prints
// {"encoded": [text...], "decoded": [hex or null...]}: what the page would send for those bytes,
// and what the page's decoder makes of those texts (null when it refuses one).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const portal = process.argv[2];
const require = createRequire(path.join(portal, 'package.json'));
const ts = require('typescript');
const source = readFileSync(path.join(portal, 'src/shared/download.ts'), 'utf8');
const js = ts.transpileModule(source, {
  compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 },
}).outputText;
const mod = { exports: {} };
// The bridge is not needed for the two conversions.
new Function('module', 'exports', 'require', js)(mod, mod.exports, () => ({}));
const { bytesToBase64, base64ToBytes } = mod.exports;

const input = JSON.parse(readFileSync(0, 'utf8'));
const fromHex = (h) => Uint8Array.from(h.match(/../g) ?? [], (b) => parseInt(b, 16));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');
const encoded = input.encode.map((h) => bytesToBase64(fromHex(h)));
const decoded = input.decode.map((h) => {
  try {
    // The text reaches the page as a string of UTF-8 text; bytes past ASCII are refused anyway.
    return toHex(base64ToBytes(new TextDecoder().decode(fromHex(h))));
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify({ encoded, decoded }));
