'use strict';
// The S3-compatible store of the tests, the benchmarks and the local run, started
// through its programmatic API (the published package has no command-line file).
//
//   node server.js --port 4568 --directory DIR [--bucket NAME]... [--key K --cert C]
//
// Prints "listening <address>:<port>" once it accepts connections; stops on SIGTERM
// or SIGINT. Credentials are the store's built-in pair S3RVER / S3RVER.
//
// Every bucket lets pages on loopback origins read its objects (its CORS settings), as a
// bucket served to browsers does for the quiz player's origin: fonts load only so.
const fs = require('fs');
const S3rver = require('@20minutes/s3rver');

const kDefaultBucket = '05cf2aab-c44ce192-6ac0-4560-a16b-c4c97a853967';
const kCors = `<CORSConfiguration>
  <CORSRule>
    <AllowedOrigin>http://127.0.0.1:*</AllowedOrigin>
    <AllowedOrigin>http://localhost:*</AllowedOrigin>
    <AllowedMethod>GET</AllowedMethod>
    <AllowedMethod>HEAD</AllowedMethod>
    <AllowedHeader>*</AllowedHeader>
    <MaxAgeSeconds>3000</MaxAgeSeconds>
  </CORSRule>
</CORSConfiguration>`;

function parseArgs(argv) {
  const opts = { port: 4568, address: '127.0.0.1', directory: null, buckets: [] };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`missing value after ${name}`);
    switch (name) {
      case '--port': opts.port = Number(value); break;
      case '--address': opts.address = value; break;
      case '--directory': opts.directory = value; break;
      case '--bucket': opts.buckets.push(value); break;
      case '--key': opts.key = fs.readFileSync(value); break;
      case '--cert': opts.cert = fs.readFileSync(value); break;
      default: throw new Error(`unknown option ${name}`);
    }
  }
  if (!opts.directory) throw new Error('--directory is required');
  if (opts.buckets.length === 0) opts.buckets.push(kDefaultBucket);
  return opts;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(opts.directory, { recursive: true });
  const server = new S3rver({
    port: opts.port,
    address: opts.address,
    directory: opts.directory,
    silent: true,
    key: opts.key,
    cert: opts.cert,
    configureBuckets: opts.buckets.map((name) => ({ name, configs: [kCors] })),
  });
  const where = await server.run();
  console.log(`listening ${where.address}:${where.port}`);
  const stop = () => server.close().finally(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((err) => {
  console.error(`s3store: ${err.message}`);
  process.exit(1);
});
