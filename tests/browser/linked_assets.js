'use strict';
// A quiz player's page on an origin of its own (neither the service's nor the store's)
// that links a quiz's stored style sheet, script, font and image straight from the
// store, as the player does, in the system's Chromium (headless).
//
//   node linked_assets.js JOB.json
//
// JOB.json: { chromium, port, style, script, font, image } (the last four are URLs in
// the store). Prints one line "result <json>": whether the style applied, the script
// ran, the font loaded and the image decoded, the Content-Type and Cache-Control each
// object was served with, and the console's messages. Exits 3 when the port is taken.
const fs = require('fs');
const http = require('http');
const { launch, listen } = require('./chromium');

// The style sheet gives #styled this colour; the script sets window.quizScriptRan.
const kStyledColor = 'rgb(18, 52, 86)';

function page(job) {
  const attr = (url) => JSON.stringify(url);
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quiz player</title>
<link rel="stylesheet" href=${attr(job.style)}>
<script src=${attr(job.script)}></script>
<style>@font-face { font-family: QuizFont; src: url(${attr(job.font)}); }</style>
</head>
<body>
<p id="styled" style="font-family: QuizFont">Question one</p>
<img id="image" src=${attr(job.image)} alt="">
</body>
</html>
`;
}

// Runs in the page once it has loaded.
async function inspect({ styledColor, urls }) {
  const styled = document.getElementById('styled');
  const image = document.getElementById('image');
  let imageDecoded = false;
  try {
    await image.decode();
    imageDecoded = image.naturalWidth > 0;
  } catch (err) {
    imageDecoded = false;
  }
  try {
    await document.fonts.load('16px QuizFont');
  } catch (err) {
    // A failed load shows in the face's status below.
  }
  const face = [...document.fonts].find((f) => f.family === 'QuizFont');
  // Content-Type and Cache-Control are safelisted: a CORS read sees both. Not from the
  // cache: the image's copy there came without CORS, and the store sends no Vary.
  const served = {};
  for (const [name, url] of Object.entries(urls)) {
    try {
      const res = await fetch(url, { cache: 'no-store' });
      served[name] = { status: res.status, type: res.headers.get('content-type'),
                       cache: res.headers.get('cache-control') };
    } catch (err) {
      served[name] = { error: err.name };
    }
  }
  return {
    styleApplied: getComputedStyle(styled).color === styledColor,
    color: getComputedStyle(styled).color,
    scriptRan: window.quizScriptRan === true,
    fontStatus: face ? face.status : 'missing',
    imageDecoded,
    served,
  };
}

async function main() {
  const job = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const html = page(job);
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await listen(server, job.port, 'linked_assets');
  const browser = await launch(job.chromium);
  try {
    const tab = await (await browser.newContext()).newPage();
    const messages = [];
    tab.on('console', (m) => messages.push(m.text()));
    await tab.goto(`http://127.0.0.1:${job.port}/`, { waitUntil: 'load' });
    const result = await tab.evaluate(inspect, {
      styledColor: kStyledColor,
      urls: { style: job.style, script: job.script, font: job.font, image: job.image },
    });
    result.messages = messages;
    console.log('result ' + JSON.stringify(result));
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((err) => {
  console.error(`linked_assets: ${err.stack || err}`);
  process.exit(1);
});
