// Runs Essentia.js's key extractor, as a peer to compare with, on every 32-bit float mono
// WAV file of a folder written by the key accuracy benchmark, and prints one line per
// file: "<file name> <key> <scale>". Needs the npm package essentia.js on NODE_PATH.
//   node keytempo_peer.js FOLDER
'use strict';
const fs = require('fs');
const path = require('path');
const { Essentia, EssentiaWASM } = require('essentia.js');

// The samples and rate of a WAV file of IEEE floats (format 3), one channel.
function readWav(file) {
  const bytes = fs.readFileSync(file);
  let rate = 0;
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') rate = bytes.readUInt32LE(at + 12);
    if (id === 'data') {
      const samples = new Float32Array(size / 4);
      for (let i = 0; i < samples.length; ++i) samples[i] = bytes.readFloatLE(at + 8 + 4 * i);
      return { rate, samples };
    }
    at += 8 + size + (size % 2);
  }
  throw new Error('no data in ' + file);
}

const folder = process.argv[2];
const essentia = new Essentia(EssentiaWASM);
for (const name of fs.readdirSync(folder).filter((n) => n.endsWith('.wav')).sort()) {
  const { rate, samples } = readWav(path.join(folder, name));
  const signal = essentia.arrayToVector(samples);
  // The extractor's own defaults, at the file's rate.
  const found = essentia.KeyExtractor(signal, true, 4096, 4096, 12, 3500, 60, 25, 0.2, 'bgate', rate, 0.0001, 440,
                                      'cosine', 'hann');
  signal.delete();
  console.log(name + ' ' + found.key + ' ' + found.scale);
}
