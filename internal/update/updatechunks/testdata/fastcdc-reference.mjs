// A second FastCDC chunker, for the tests only: written from the pseudocode of the 2020 paper
// (W. Xia et al., "The Design of Fast Content-Defined Chunking for Data Deduplication Based
// Storage Systems", IEEE TPDS 31(9), 2020; FastCDC with normalized chunking and "rolling two
// bytes each time"), with the Gear table and the spread-bit masks its authors published, and
// nothing taken from the client's own code.
//
//   node fastcdc-reference.mjs FILE...
//
// prints, for each FILE, a line "# FILE" and then one line "offset length sha256" per chunk.
// 64-bit words are kept as two unsigned 32-bit halves (hi, lo), so the loop stays in plain numbers.

import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';

// Gear table of the authors' C implementation (github.com/wxiacode/FastCDC-c, GEARv2).
const GEAR = [
  'dc377e207d3c5d43', '626790b237a4ab52', 'fad9bf3a472cfe4d', 'a2a6bc5395bbce52',
  'ce0a8e4ef2f3ee3f', 'b4b5b36cf31b4d66', '468f4da9d12660f7', '9005e918384c13d0',
  '29ba77f861e74697', '8237cf1734b2c668', 'ee06f9f1df6ced7b', '142936b9399add6a',
  'cb3c0a27878d6de5', '49b827acbe6d77ac', '65903aad1d6c1e9f', '7a7c66f221cf20ca',
  '09a0f5565415a795', 'be5a882391e5527e', '14d2a06077f8339d', 'cad2bce34bf19652',
  '5541cc588464c621', 'c44d981a4aa21e70', 'b5f4dbb200e75029', 'a0fc23f2eef70334',
  'fe36dbfaed334ef3', '0dd1b785765b2bb6', 'cc3461a160502f47', '64b1c122c7083b1a',
  '388e6a418b6fd359', '65809585f16ab490', '3eb1ec4b9577e4c7', 'd80e411261617dd8',
  '7da08fd8df71e169', 'a20af93edb933a86', '59fb1b86e1ff5415', '5b596e7a23e7af9a',
  '50a905ffc0a402c3', '3a8cefabefd9dbbe', 'c9762597ccab4a09', 'd8de3774872f3efe',
  'c9f1075d9ebc3c51', '3b55ac8bfcf8f51e', 'e4e88fb0fa555bd1', 'fa725ab5e019900a',
  '4be7597f3fcb499d', 'e108b91410eb4788', 'b9f7fc4896cbf4c3', '8cdaddac2fc852ee',
  '5c1d3439307f3d03', '60e5ae5e93c82d50', '340d48d6be8c5b09', '9a02c3be5b6c05e8',
  '56014afc31084d83', '85b888f604ea56f2', '5cb1a8a10079cb23', 'c52b57c63ff9a0ca',
  '0f35659fc64e0143', 'bdf325035c594f38', 'd1f8101a35320afd', 'e899458626d703f8',
  'bf97f530ac049837', '0895021a6620ae70', '948596cd24280401', '471f6accca7627f4',
  '4a129ff1164598bd', '71405c568bef229e', '4fda2755c3737887', '909a3cc70ee44b32',
  'd1a8a3c3dc9fd44d', '5ebb36a043ede1ca', 'f6a89a10d5e68b53', 'd9bf7a1aaa5016b2',
  '71030478353d66cb', '6806d8ba045b5ae0', 'a7672b4808466f67', 'f93e0da0d5011f0a',
  'a8aeeeec63465029', 'e958e539a532a76e', 'fd8bf78ab9628da1', 'ca1eb1fe8a769e6a',
  '2a96875d6c8f9257', '501c523d559d7d12', '9b7e72aa3d7f1a65', '025554c1d398077a',
  'cdd8af6cd9c471e1', '0039bea30bd9a49e', '233b737e0eeee721', 'd6d57c6896b14ed4',
  '8dabe80e8c70e265', '1b859ed8c291ddbc', '6b3385f41e0a598b', 'cf05250d14390e94',
  'c58d5e7d9c8b9f73', '49a5c7a9ba27febc', '4841a129f0804005', '0e7ffa313ce3144a',
  '13d8768f158b32cb', '5d4a2c0fe9cd7afe', 'e5d0ae6ab568df33', 'd5e94a4243d9b506',
  'c6dc1d3da6a23d23', 'f3b4295d0dd364f2', '57750173991256b5', '119097313522fa6a',
  'beecd02c90273c43', 'ef69efdc30e9077e', 'cf28f3bbba364c83', 'c8b80c742bfdd966',
  '83f12924c9400e15', 'a35b3222d11d583e', '9c9a9d426cde5fdd', 'f298ed021e76023a',
  'b9e8b29602ced7f3', '853af80c4f919742', '505b7d96bf01b253', 'a318b2bff19ed50c',
  '5308029ce76f358f', '09a398f26b33f24a', '74595977a450ca7b', '4e8468ce85680390',
  '2436fba706b7bf67', 'fc0923f5563e8424', '5fcbfacf4f88506b', 'be722684e90680f2',
  '1119ab5f71bd737d', 'c739c71894e34ba8', 'cd822b0cb4e2e159', '67b583610a0410e0',
  'ae18b6eb024bdfdb', '865951f3e76f5834', '18eebfb065ebcb59', 'd35f0999dd5e5b00',
  '241ad24ae452fe07', '942b4c3c79dd1dbe', '99b14f06198c22a7', 'e2987fcf99376312',
  '844daa9a945c9067', 'fa234ecf470184dc', '6d97ccd39c1eb593', '8bf12e40249118d0',
  '923f72bcdb934d2f', '69bd5c907fc76c8e', 'e5827868949fc4f3', '4f5d13c3d6e20e0a',
  '0b3646a9d0111233', 'f0af68353b17c0c8', 'c920f56447f90673', '8960c8168641fe16',
  '0fee91d454a19219', 'b25b446e135cf6b2', '761b04f2362314f9', 'a151afe2fb1ff5be',
  '2e973d6af5de4037', '485c4501258ab54c', 'f21bd1e05d869951', 'd79097aaa1050314',
  '2b5e8c12e04ff4f9', '4e43a881e78d9764', '16d02eca685abdab', '7913757d06ccfaec',
  '513242305e9af1ef', 'c847965583801b62', '8862452b0de8c5e5', 'ce5ae051740dea5a',
  '1a028ca4bb2875a3', '5680bba4aad7ffa6', '324d2adfb43a331b', 'e456b7b1c0301b68',
  '7801a00c795d859d', '041bdd48db6ae14a', '5fa8107e14c841fb', 'd0e4bdea28bef85c',
  '77bdb5eb30614b89', 'defa9fd302bbd858', '08a54bfa54688dad', '682ec11a915f0980',
  'c4af0b1c0ffec719', 'f76fd41604e89104', 'eb01bf3d9ced6817', 'a87180c091474c6e',
  '351bdb3557277969', 'ee81b4ce09b723aa', '03bd353a36b05adb', '7bcb44892055af78',
  'adfb4e960a0ca951', '2273bad9b4ac3d74', 'ebb4454444aaa94b', 'e686846acad641a8',
  '6a6c096404d1c7a3', '3d857f91fc5f6232', '5c63557a89fa3a27', '3ee7bc50de6d3e04',
  '2490253782ef8a57', '0ad4d59ff8fa5f4c', '1c01a62b4c726533', '9ef66ba35cb5ab2e',
  '4c47d62317d71cdf', '2a40c557d5a3f2a0', 'f758338d53442abd', '1eaefcd073bcdd10',
  'b9833e0eb50e8fd7', '8c966374151a67b6', '3edf7efe33cdfd7b', '5a2c4a1a310be558',
  '69e43fcb628fbeb7', '99bd77ef54c90d36', 'bab1c4f59f066e65', '797fd05581e14764',
  '75de5603975e3ea9', '11ef41165111c73c', 'b7ddf0821a4031f5', '3eec9e62cf45d24c',
  'cda86289d51cd2c7', '127483edee743fae', '4c62baba754703cf', 'cd8d463bb2e9583a',
  'aa38a80cc6c609f3', '5f97356ca50a5986', '0220a1b6bc88caeb', '20420bdd061f48c4',
  'b0e0c20838c35c57', 'eddd78004259c3d2', 'b7b854be9806aa3b', 'a2256b1fc3bd00fe',
  '3ea3e4597d23917d', 'd952cb1a7656852e', '89e052b4e095f921', '4be913d1c4f79a82',
  '9d36a507aa427257', '069b7818b57dbbf8', '21102213d2cae2cd', '27ec5888afbdb47e',
  '4f16a4e8c63e27f9', '250a3857af744546', '3e97bbeec0fcabdd', '4b6c65f8ca7fd632',
  'a91fce0f23e1be61', '5050c5a688052206', '9e2e3f1a6b85328f', 'e09ec18b956f5fea',
  '4000f41b1b5b25e7', '3fbea3faba569084', 'e471347f40647f65', 'da7abaa5f3caf2c8',
  '189201a4940001f9', '29e183e37d7da328', 'd2ae28418f093e67', '8e5cb797039be80e',
  '41604277260a071d', '11edac1b01696b0e', '6e27fc4394cebee3', 'eeffd1b2b382a2c0',
  '02443385d4c4e195', '2ee724f1ad94f68e', '0a4491e380c5cf7b', 'eb48a728aaf18d2e',
];

const MIN_SIZE = 256 * 1024;
const NORMAL_SIZE = 1024 * 1024;
const MAX_SIZE = 4 * 1024 * 1024;
// Normalisation level 2 around an average of 2^20 bytes: the authors' masks with 22 and 18 bits
// (github.com/wxiacode/restic-FastCDC, MaskArray[22] and MaskArray[18]).
const MASK_S = 0x0000d93767537000n;
const MASK_L = 0x0000d90707537000n;

const WORD = (1n << 64n) - 1n;
const hiOf = (v) => Number(v >> 32n);
const loOf = (v) => Number(v & 0xffffffffn);

const GEAR_HI = new Uint32Array(256);
const GEAR_LO = new Uint32Array(256);
const GEAR_LS_HI = new Uint32Array(256);  // GEAR_ls[i] = GEAR[i] << 1
const GEAR_LS_LO = new Uint32Array(256);
for (let i = 0; i < 256; i++) {
  const g = BigInt('0x' + GEAR[i]);
  GEAR_HI[i] = hiOf(g);
  GEAR_LO[i] = loOf(g);
  const ls = (g << 1n) & WORD;
  GEAR_LS_HI[i] = hiOf(ls);
  GEAR_LS_LO[i] = loOf(ls);
}
const MS_HI = hiOf(MASK_S), MS_LO = loOf(MASK_S);
const ML_HI = hiOf(MASK_L), ML_LO = loOf(MASK_L);
const MS_LS_HI = hiOf(MASK_S << 1n), MS_LS_LO = loOf(MASK_S << 1n);
const ML_LS_HI = hiOf(MASK_L << 1n), ML_LS_LO = loOf(MASK_L << 1n);

// The paper's chunking function: the breakpoint in src[base .. base+n), which is the length of
// the chunk that starts at base.
function chunkLength(src, base, n) {
  if (n <= MIN_SIZE) return n;
  let normalSize = NORMAL_SIZE;
  if (n >= MAX_SIZE) n = MAX_SIZE;
  else if (n <= normalSize) normalSize = n;
  let hi = 0, lo = 0;  // fp
  let i = MIN_SIZE / 2;
  // The paper's two loops: MaskS up to the normal size, MaskL after it; fp runs on across both.
  const loops = [
    [Math.floor(normalSize / 2), MS_HI, MS_LO, MS_LS_HI, MS_LS_LO],
    [Math.floor(n / 2), ML_HI, ML_LO, ML_LS_HI, ML_LS_LO],
  ];
  for (const [end, maskHi, maskLo, maskLsHi, maskLsLo] of loops) {
    for (; i < end; i++) {
      const a = 2 * i;
      // fp = (fp << 2) + GEAR_ls[src[a]]
      let x = src[base + a];
      const shiftedHi = ((hi << 2) | (lo >>> 30)) >>> 0;
      let s = ((lo << 2) >>> 0) + GEAR_LS_LO[x];
      lo = s >>> 0;
      hi = (shiftedHi + GEAR_LS_HI[x] + (s > 0xffffffff ? 1 : 0)) >>> 0;
      // if !(fp & Mask_ls) return a
      if (((hi & maskLsHi) | (lo & maskLsLo)) === 0) return a;
      // fp = fp + GEAR[src[a+1]]
      x = src[base + a + 1];
      s = lo + GEAR_LO[x];
      lo = s >>> 0;
      hi = (hi + GEAR_HI[x] + (s > 0xffffffff ? 1 : 0)) >>> 0;
      // if !(fp & Mask) return a + 1
      if (((hi & maskHi) | (lo & maskLo)) === 0) return a + 1;
    }
  }
  return n;
}

const out = [];
for (const file of process.argv.slice(2)) {
  const data = readFileSync(file);
  out.push(`# ${file}`);
  for (let offset = 0; offset < data.length;) {
    const length = chunkLength(data, offset, data.length - offset);
    const digest = createHash('sha256').update(data.subarray(offset, offset + length)).digest('hex');
    out.push(`${offset} ${length} ${digest}`);
    offset += length;
  }
}
process.stdout.write(out.join('\n') + '\n');
