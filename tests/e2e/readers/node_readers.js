// Readers of mail and ZIP files that Node programs use, run over a list of
// objects by one process:
//   node node_readers.js MODULES READER LIST
// MODULES is the node_modules folder the lock file beside this script was
// installed into; LIST has one "input<TAB>output folder" line per object.
// Every file the reader gets out of an input is written into its output
// folder, and the object's number is printed once it is done, so that the
// caller can go on behind an object this reader hangs or dies on. A reader
// that refuses an object writes what it got before it refused.
'use strict';
const fs = require('fs');
const path = require('path');
const { Readable } = require('stream');
const { createRequire } = require('module');

const [modules, readerName, listPath] = process.argv.slice(2);
const load = createRequire(path.join(modules, 'readers.js'));

const MESSAGE_DEPTH = 3;  // forwarded messages the mail readers enter
const ITEM_TIME_LIMIT = 30000;  // ms one object may take

function writer(folder) {
  let count = 0;
  return (data) => {
    if (data === undefined || data === null || data === false) return;
    const bytes = typeof data === 'string' ? Buffer.from(data, 'utf8') : Buffer.from(data);
    fs.writeFileSync(path.join(folder, String(count++)), bytes);
  };
}

async function each(list, read) {
  for (const item of list) {
    try {
      await read(item);
    } catch (e) {
      // A refused item gives what was written before the refusal.
    }
  }
}

function isMessage(type) {
  return String(type || '').toLowerCase() === 'message/rfc822';
}

async function mailparser(data, write, input, depth = 0) {
  const { simpleParser } = load('mailparser');
  const mail = await simpleParser(data, { skipHtmlToText: true, skipTextToHtml: true, skipImageLinks: true });
  write(mail.text);
  write(typeof mail.html === 'string' ? mail.html : undefined);
  await each(mail.attachments || [], async (a) => {
    write(a.content);
    if (isMessage(a.contentType) && depth < MESSAGE_DEPTH) await mailparser(a.content, write, input, depth + 1);
  });
}

async function postalMime(data, write, input, depth = 0) {
  const PostalMime = load('postal-mime').default || load('postal-mime');
  const mail = await PostalMime.parse(data, { attachmentEncoding: 'arraybuffer' });
  write(mail.text);
  write(mail.html);
  await each(mail.attachments || [], async (a) => {
    const content = typeof a.content === 'string' ? a.content : Buffer.from(a.content);
    write(content);
    if (isMessage(a.mimeType) && depth < MESSAGE_DEPTH) await postalMime(content, write, input, depth + 1);
  });
}

async function admZip(data, write) {
  const AdmZip = load('adm-zip');
  const zip = new AdmZip(data);
  await each(zip.getEntries(), (entry) => {
    if (!entry.isDirectory) write(entry.getData());
  });
}

async function jszip(data, write) {
  const JSZip = load('jszip');
  const zip = await JSZip.loadAsync(data);
  await each(Object.values(zip.files), async (file) => {
    if (!file.dir) write(await file.async('nodebuffer'));
  });
}

function streamBytes(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => resolve(Buffer.concat(chunks)));
    stream.on('error', reject);
  });
}

function yauzl(data, write) {
  const lib = load('yauzl');
  return new Promise((resolve, reject) => {
    lib.fromBuffer(data, { lazyEntries: true }, (err, zip) => {
      if (err) return reject(err);
      zip.on('error', reject);
      zip.on('end', resolve);
      zip.on('entry', (entry) => {
        if (/\/$/.test(entry.fileName)) return zip.readEntry();
        zip.openReadStream(entry, (e, stream) => {
          if (e) return zip.readEntry();
          streamBytes(stream).then(write, () => {}).finally(() => zip.readEntry());
        });
      });
      zip.readEntry();
    });
  });
}

// What a streaming reader gets of an entry: its bytes to its end, or to
// where the archive's stream failed or ended under it.
function entryBytes(entry, ended) {
  return new Promise((resolve) => {
    const chunks = [];
    const done = () => resolve(Buffer.concat(chunks));
    entry.on('data', (chunk) => chunks.push(chunk));
    entry.on('end', done);
    entry.on('error', done);
    ended.then(() => setImmediate(done));
  });
}

async function unzipperParse(data, write) {
  const unzipper = load('unzipper');
  const entries = unzipper.Parse({ forceStream: true });
  const ended = new Promise((resolve) => {
    entries.on('error', resolve);
    entries.on('close', resolve);
  });
  Readable.from([data]).pipe(entries);
  for await (const entry of entries) {
    if (entry.type === 'Directory') {
      entry.autodrain();
      continue;
    }
    write(await entryBytes(entry, ended));
  }
}

async function unzipperOpen(data, write) {
  const unzipper = load('unzipper');
  const directory = await unzipper.Open.buffer(data);
  await each(directory.files, async (file) => {
    if (file.type !== 'Directory') write(await file.buffer());
  });
}

async function nodeStreamZip(data, write, input) {
  const StreamZip = load('node-stream-zip');
  const zip = new StreamZip.async({ file: input });
  try {
    await each(Object.values(await zip.entries()), async (entry) => {
      if (!entry.isDirectory) write(await zip.entryData(entry));
    });
  } finally {
    await zip.close();
  }
}

const READERS = {
  mailparser,
  'postal-mime': postalMime,
  'adm-zip': admZip,
  jszip,
  yauzl,
  'unzipper-parse': unzipperParse,
  'unzipper-open': unzipperOpen,
  'node-stream-zip': nodeStreamZip,
};

// Ends the object being read: an error thrown where no promise of the
// reader catches it ends that object's reading, as its time limit does.
let endItem = () => {};

function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
    endItem = resolve;
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

async function main() {
  const read = READERS[readerName];
  if (!read) {
    process.stderr.write(`node_readers.js: no reader "${readerName}"\n`);
    process.exit(2);
  }
  const lines = fs.readFileSync(listPath, 'utf8').split('\n').filter((line) => line);
  for (const [number, line] of lines.entries()) {
    const [input, output] = line.split('\t');
    try {
      await within(read(fs.readFileSync(input), writer(output), input).catch(() => {}), ITEM_TIME_LIMIT);
    } catch (e) {
      // Nothing more out of this object.
    }
    process.stdout.write(`${number}\n`);
  }
  // A stream a reader left open must not keep the process.
  process.exit(0);
}

process.on('uncaughtException', () => endItem());
process.on('unhandledRejection', () => endItem());
main();
