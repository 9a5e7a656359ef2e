'use strict';
// What the browser drivers share: the system's Chromium launched headless with the flags
// this machine's closed network needs, and a page port taken meanwhile told to the caller.
const { chromium } = require('playwright-core');

// The exit status that tells the test to pick other ports.
const kPortTaken = 3;

// Playwright adds --no-sandbox itself and gives the browser a fresh profile of its own.
function launch(executablePath) {
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

// Listens on 127.0.0.1:port; exits with kPortTaken when the port is in use.
function listen(server, port, who) {
  return new Promise((resolve, reject) => {
    server.once('error', (err) => {
      if (err.code === 'EADDRINUSE') {
        console.error(`${who}: ${err.message}`);
        process.exit(kPortTaken);
      }
      reject(err);
    });
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

module.exports = { launch, listen, kPortTaken };
