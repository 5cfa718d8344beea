// Decrypts a SOPS document with the sops-age package and prints the result as
// JSON: argv[2] = file type; the document on stdin; the age identity in
// SOPS_AGE_KEY.
import { decryptSops } from "sops-age";

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const input = Buffer.concat(chunks).toString("utf8");
const result = await decryptSops(input, { fileType: process.argv[2], secretKey: process.env.SOPS_AGE_KEY });
process.stdout.write(JSON.stringify(result));
