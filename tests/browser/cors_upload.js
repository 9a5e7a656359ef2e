'use strict';
// Drives the system's Chromium (headless) through pages on two loopback origins that
// upload to the running service: one origin the service allows, one it does not.
//
//   node cors_upload.js JOB.json
//
// JOB.json: { chromium, service, token, quiz, otherQuiz, filesDir, allowedPort, otherPort }.
// Serves page.html and filesDir/ on both ports, runs the uploads and prints one line
// "result <json>" with what the pages received. Exits 3 when a page port is taken (the
// caller picks others), 1 on any other failure.
const fs = require('fs');
const http = require('http');
const path = require('path');
const { launch, listen } = require('./chromium');

const kPage = fs.readFileSync(path.join(__dirname, 'page.html'));

function serve(port, filesDir) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://page');
    if (url.pathname === '/' || url.pathname === '/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(kPage);
    }
    const name = decodeURIComponent(url.pathname.replace(/^\/files\//, ''));
    if (!url.pathname.startsWith('/files/') || name.includes('/') || name.startsWith('.')) {
      res.writeHead(404);
      return res.end();
    }
    fs.readFile(path.join(filesDir, name), (err, data) => {
      if (err) {
        res.writeHead(404);
        return res.end();
      }
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(data);
    });
  });
  return listen(server, port, 'cors_upload');
}

async function main() {
  const job = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const servers = [await serve(job.allowedPort, job.filesDir),
                   await serve(job.otherPort, job.filesDir)];
  const browser = await launch(job.chromium);
  try {
    const open = async (port) => {
      const page = await (await browser.newContext()).newPage();
      await page.goto(`http://127.0.0.1:${port}/`);
      return page;
    };
    const allowed = await open(job.allowedPort);
    const other = await open(job.otherPort);
    const result = {
      allowed: await allowed.evaluate((j) => window.uploadQuizFiles(j), job),
      other: await other.evaluate((j) => window.uploadImages({ ...j, quiz: j.otherQuiz }), job),
    };
    console.log('result ' + JSON.stringify(result));
  } finally {
    await browser.close();
    for (const s of servers) s.close();
  }
}

main().catch((err) => {
  console.error(`cors_upload: ${err.stack || err}`);
  process.exit(1);
});
