// Dumps the character data that tools/gen_unicode.py turns into
// src/base/unicode_tables.cpp. Reads node's ICU through regex property
// escapes and String.prototype.toLowerCase; prints one JSON object.
"use strict";

const want = process.argv[2];
if (process.versions.unicode !== want) {
  process.stderr.write(`node has Unicode ${process.versions.unicode}, need ${want}\n`);
  process.exit(2);
}

// Property bits, in the order of the flags in unicode_tables.cpp.
const props = [
  ["GRAPHEME_EXTEND", "\\p{Grapheme_Extend}"],
  // The space U+0020 is printable although it is Zs: excepted below.
  ["NOT_PRINTABLE", "[\\p{gc=Cc}\\p{gc=Cf}\\p{gc=Cs}\\p{gc=Co}\\p{gc=Cn}\\p{gc=Zl}\\p{gc=Zp}\\p{gc=Zs}]"],
  ["WHITE_SPACE", "\\p{White_Space}"],
  ["WORD", "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"],
  ["DECIMAL_DIGIT", "\\p{Nd}"],
  ["ALPHANUMERIC", "[\\p{Alphabetic}\\p{N}]"],
  ["CASED", "\\p{Cased}"],
  ["CASE_IGNORABLE", "\\p{Case_Ignorable}"],
];
const res = props.map(([, p]) => new RegExp(`^${p}$`, "u"));

const runs = [];   // [start, mask] at every change of mask
const lower = [];  // [cp, [lower cps]] where the full lower-case mapping differs
let prev = -1;
for (let cp = 0; cp < 0x110000; cp++) {
  const s = String.fromCodePoint(cp);
  let mask = 0;
  for (let b = 0; b < res.length; b++) if (res[b].test(s)) mask |= 1 << b;
  if (cp === 0x20) mask &= ~2;
  if (mask !== prev) { runs.push([cp, mask]); prev = mask; }
  if (cp >= 0xd800 && cp <= 0xdfff) continue;
  const l = s.toLowerCase();
  if (l !== s) lower.push([cp, Array.from(l, (c) => c.codePointAt(0))]);
}
process.stdout.write(JSON.stringify({
  unicode: process.versions.unicode, icu: process.versions.icu, node: process.version,
  flags: props.map(([n]) => n), runs, lower,
}));
