// The SPAKE2+ prover of the crypto tests, played by matter.js (run as a
// program, an implementation independent of ours), with Node's own HKDF for
// the session keys. One JSON object per line on stdin and stdout:
//
//   in:  {passcode, salt, iterations, context}        (hex strings)
//   out: {w0, L, X}                                  its verifier and share
//   in:  {Y, cB}                                     the verifier's answer
//   out: {cA, cB, Ke, sessionKeys}                   what it computes from it
import { Crypto, Environment, Spake2p } from "@matter/main";
import { hkdfSync } from "node:crypto";
import { createInterface } from "node:readline";

const hex = (b) => Buffer.from(b).toString("hex");
const bytes = (h) => new Uint8Array(Buffer.from(h, "hex"));
const crypto = Environment.default.get(Crypto);
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const next = async () => JSON.parse((await lines.next()).value);

const setup = await next();
const pbkdf = { iterations: setup.iterations, salt: bytes(setup.salt) };
const { w0, w1 } = await Spake2p.computeW0W1(crypto, pbkdf, setup.passcode);
const { L } = await Spake2p.computeW0L(crypto, pbkdf, setup.passcode);
const prover = Spake2p.create(crypto, bytes(setup.context), w0);
const X = prover.computeX();
console.log(JSON.stringify({ w0: w0.toString(16).padStart(64, "0"), L: hex(L), X: hex(X) }));

const answer = await next();
const { Ke, hAY, hBX } = await prover.computeSecretAndVerifiersFromY(w1, X, bytes(answer.Y));
const keys = hkdfSync("sha256", Buffer.from(Ke), Buffer.alloc(0), "SessionKeys", 48);
console.log(JSON.stringify({ cA: hex(hAY), cB: hex(hBX), Ke: hex(Ke), sessionKeys: hex(new Uint8Array(keys)) }));
process.exit(0);
