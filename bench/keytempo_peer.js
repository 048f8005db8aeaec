// Runs Essentia.js's key extractor, as a peer to compare with, on every mono WAV file (32-bit
// floats or 16-bit integers) of a folder written or rendered for the key accuracy benchmark,
// and prints one line per file: "<file name> <key> <scale>". Needs the npm package
// essentia.js on NODE_PATH. The key profile is "edma" unless a second argument names another.
//   node keytempo_peer.js FOLDER [PROFILE]
'use strict';
const fs = require('fs');
const path = require('path');
const { Essentia, EssentiaWASM } = require('essentia.js');

// The samples and rate of a one-channel WAV file of IEEE floats (format 3) or of 16-bit PCM.
function readWav(file) {
  const bytes = fs.readFileSync(file);
  let rate = 0;
  let bits = 32;
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      rate = bytes.readUInt32LE(at + 12);
      bits = bytes.readUInt16LE(at + 22);
    }
    if (id === 'data') {
      const step = bits / 8;
      const samples = new Float32Array(Math.floor(size / step));
      for (let i = 0; i < samples.length; ++i) {
        samples[i] = bits === 16 ? bytes.readInt16LE(at + 8 + 2 * i) / 32768 : bytes.readFloatLE(at + 8 + 4 * i);
      }
      return { rate, samples };
    }
    at += 8 + size + (size % 2);
  }
  throw new Error('no data in ' + file);
}

const folder = process.argv[2];
const profile = process.argv[3] || 'edma';
const essentia = new Essentia(EssentiaWASM);
for (const name of fs.readdirSync(folder).filter((n) => n.endsWith('.wav')).sort()) {
  const { rate, samples } = readWav(path.join(folder, name));
  const signal = essentia.arrayToVector(samples);
  // The extractor's own defaults, at the file's rate, with the profile asked for.
  const found = essentia.KeyExtractor(signal, true, 4096, 4096, 12, 3500, 60, 25, 0.2, profile, rate, 0.0001, 440,
                                      'cosine', 'hann');
  signal.delete();
  console.log(name + ' ' + found.key + ' ' + found.scale);
}
