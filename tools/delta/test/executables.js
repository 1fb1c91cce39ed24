'use strict';
// Generated Mach-O executables for the delta suites: a program of
// functions that call one another and take the addresses of data objects,
// assembled for arm64 or x86-64 in a chosen order of its functions, as a
// thin file or a universal one. Two builds of one program differ the way
// real releases do: functions move, so every call and address that reaches
// across a move changes.
const crypto = require('node:crypto');

const CPU_TYPE = { arm64: 0x0100000c, x86_64: 0x01000007 };
const PAGE = 0x4000;
const VM_BASE = 0x100000000n;
const S_ATTR_INSTRUCTIONS = 0x80000400;

// A deterministic stream of 32-bit numbers.
function numbers(seed) {
  let block = Buffer.alloc(0);
  let counter = 0;
  let at = 0;
  return () => {
    if (at + 4 > block.length) {
      block = crypto.createHash('sha256').update(`${seed}:${counter++}`).digest();
      at = 0;
    }
    at += 4;
    return block.readUInt32LE(at - 4);
  };
}

// Functions of operations: an opaque word, a call of function n, the
// address of object n.
function program(seed, { functions = 300, objects = 200 } = {}) {
  const next = numbers(seed);
  const body = () => Array.from({ length: 8 + (next() % 120) }, () => {
    const pick = next() % 10;
    if (pick === 0) return { call: next() % functions };
    if (pick === 1) return { address: next() % objects };
    return { word: next() };
  });
  return {
    functions: Array.from({ length: functions }, body),
    objectSizes: Array.from({ length: objects }, () => 8 * (1 + (next() % 40))),
  };
}

const field = (value, bits) => (value & ((1 << bits) - 1)) >>> 0;

function word(value) {
  const bytes = Buffer.alloc(4);
  bytes.writeUInt32LE(value >>> 0);
  return bytes;
}

// The instruction set's encodings of the three operations.
const assemble = {
  arm64: {
    size: (op) => (op.address !== undefined ? 8 : 4),
    call: (p, t) => word((0x94000000 | field((t - p) / 4, 26)) >>> 0),
    address: (p, t) => {
      const pages = Math.floor(t / 4096) - Math.floor(p / 4096);
      return Buffer.concat([
        word((0x90000009 | (field(pages, 2) << 29) | (field(pages >> 2, 19) << 5)) >>> 0),
        word((0x91000120 | (field(t & 0xfff, 12) << 10)) >>> 0),
      ]);
    },
  },
  x86_64: {
    size: (op) => (op.address !== undefined ? 7 : op.call !== undefined ? 5 : 4),
    call: (p, t) => Buffer.concat([Buffer.from([0xe8]), word(t - (p + 5))]),
    address: (p, t) => Buffer.concat([Buffer.from([0x48, 0x8d, 0x05]), word(t - (p + 7))]),
  },
};

function segment(name, fileOffset, fileSize, protection, section) {
  const command = Buffer.alloc(72 + 80);
  command.writeUInt32LE(0x19, 0);
  command.writeUInt32LE(command.length, 4);
  command.write(name, 8, 'latin1');
  command.writeBigUInt64LE(VM_BASE + BigInt(fileOffset), 24);
  command.writeBigUInt64LE(BigInt(fileSize), 32);
  command.writeBigUInt64LE(BigInt(fileOffset), 40);
  command.writeBigUInt64LE(BigInt(fileSize), 48);
  command.writeUInt32LE(protection, 56);
  command.writeUInt32LE(protection, 60);
  command.writeUInt32LE(1, 64);
  const s = command.subarray(72);
  s.write(section.name, 0, 'latin1');
  s.write(name, 16, 'latin1');
  s.writeBigUInt64LE(VM_BASE + BigInt(section.offset), 32);
  s.writeBigUInt64LE(BigInt(section.size), 40);
  s.writeUInt32LE(section.offset, 48);
  s.writeUInt32LE(section.flags >>> 0, 64);
  return command;
}

// A symbol for every function, each named in a string table: 16-byte
// entries of string index, type, section, description and address.
function symbolTable(prog, functionAt) {
  const names = [Buffer.alloc(1)];
  let length = 1;
  const symbols = prog.functions.map((_, f) => {
    const name = Buffer.from(`_function_${f}_${'x'.repeat(f % 7)}\0`, 'latin1');
    const entry = Buffer.alloc(16);
    entry.writeUInt32LE(length, 0);
    entry[4] = 0x0f;
    entry[5] = 1;
    entry.writeBigUInt64LE(VM_BASE + BigInt(functionAt[f] ?? 0), 8);
    names.push(name);
    length += name.length;
    return entry;
  });
  return { symbols: Buffer.concat(symbols), names: Buffer.concat(names) };
}

// The segment of linker data, sections none, mapping the symbols and
// their names through the end of the file, as a linker lays it out.
function linkeditSegment(fileOffset, fileSize) {
  const command = Buffer.alloc(72);
  command.writeUInt32LE(0x19, 0);
  command.writeUInt32LE(command.length, 4);
  command.write('__LINKEDIT', 8, 'latin1');
  command.writeBigUInt64LE(VM_BASE + BigInt(fileOffset), 24);
  command.writeBigUInt64LE(BigInt(fileSize), 32);
  command.writeBigUInt64LE(BigInt(fileOffset), 40);
  command.writeBigUInt64LE(BigInt(fileSize), 48);
  command.writeUInt32LE(1, 56);
  command.writeUInt32LE(1, 60);
  return command;
}

function symbolTableCommand(symbolsAt, count, namesAt, namesLength) {
  const command = Buffer.alloc(24);
  [0x2, 24, symbolsAt, count, namesAt, namesLength].forEach((value, i) => command.writeUInt32LE(value, 4 * i));
  return command;
}

// A thin executable of the program with its functions in the given order
// (all of them by default): a page of header, the code, the data, then
// the symbols and their names, each part padded to a page.
// Segments align to page bytes, 16 KiB as on arm64 macOS unless asked.
function thin(prog, architecture, order = prog.functions.map((_, i) => i), { page = PAGE } = {}) {
  const isa = assemble[architecture];
  const functionAt = [];
  let at = page;
  for (const f of order) {
    functionAt[f] = at;
    at += prog.functions[f].reduce((sum, op) => sum + isa.size(op), 0);
    at = (at + 15) & ~15;
  }
  const codeEnd = at;
  const dataStart = Math.ceil(codeEnd / page) * page;
  const objectAt = [];
  at = dataStart;
  for (const size of prog.objectSizes) { objectAt.push(at); at += size; }
  const file = Buffer.alloc(Math.ceil(at / page) * page);
  for (const f of order) {
    let p = functionAt[f];
    for (const op of prog.functions[f]) {
      const code = op.word !== undefined ? word(op.word)
        : op.call !== undefined ? isa.call(p, functionAt[op.call]) : isa.address(p, objectAt[op.address]);
      code.copy(file, p);
      p += code.length;
    }
  }
  // Each object starts with the address of a function, as a table of
  // functions would.
  prog.objectSizes.forEach((size, o) => {
    for (let i = 0; i < size; i++) file[objectAt[o] + i] = (o * 7 + i) & 0xff;
    file.writeBigUInt64LE(VM_BASE + BigInt(functionAt[o % order.length] ?? 0), objectAt[o]);
  });
  const { symbols, names } = symbolTable(prog, functionAt);
  const symbolsAt = file.length;
  const linked = file.length + symbols.length + names.length;
  const end = Math.ceil(linked / page) * page;
  const commands = [
    segment('__TEXT', 0, dataStart, 5, { name: '__text', offset: page, size: codeEnd - page, flags: S_ATTR_INSTRUCTIONS }),
    segment('__DATA_CONST', dataStart, file.length - dataStart, 3, { name: '__const', offset: dataStart, size: at - dataStart, flags: 0 }),
    linkeditSegment(symbolsAt, end - symbolsAt),
    symbolTableCommand(symbolsAt, symbols.length / 16, symbolsAt + symbols.length, names.length),
  ];
  file.writeUInt32LE(0xfeedfacf, 0);
  file.writeUInt32LE(CPU_TYPE[architecture], 4);
  file.writeUInt32LE(2, 12);
  file.writeUInt32LE(commands.length, 16);
  file.writeUInt32LE(commands.reduce((sum, c) => sum + c.length, 0), 20);
  Buffer.concat(commands).copy(file, 32);
  return Buffer.concat([file, symbols, names, Buffer.alloc(end - linked)]);
}

// A universal file of thin slices, each at a page boundary.
function universal(slices) {
  const header = Buffer.alloc(8 + 20 * slices.length);
  header.writeUInt32BE(0xcafebabe, 0);
  header.writeUInt32BE(slices.length, 4);
  const parts = [header];
  let at = PAGE;
  slices.forEach(({ architecture, bytes }, i) => {
    header.writeUInt32BE(CPU_TYPE[architecture], 8 + 20 * i);
    header.writeUInt32BE(at, 8 + 20 * i + 8);
    header.writeUInt32BE(bytes.length, 8 + 20 * i + 12);
    header.writeUInt32BE(14, 8 + 20 * i + 16);
    parts.push(Buffer.alloc(at - parts.reduce((sum, b) => sum + b.length, 0)), bytes);
    at += Math.ceil(bytes.length / PAGE) * PAGE;
  });
  return Buffer.concat(parts);
}

// The next release of a program: one function grows, a run of functions
// moves to the end, an object grows, and a few calls name another callee.
function nextRelease(prog) {
  const next = {
    functions: prog.functions.map((body) => body.map((op) => ({ ...op }))),
    objectSizes: [...prog.objectSizes],
  };
  next.functions[17].splice(3, 0, ...Array.from({ length: 9 }, (_, i) => ({ word: 0x12345678 + i })));
  next.objectSizes[5] += 40;
  for (let f = 0; f < next.functions.length; f += 37) {
    for (const op of next.functions[f]) if (op.call !== undefined) op.call = (op.call + 1) % next.functions.length;
  }
  const count = next.functions.length;
  const order = [...Array(count).keys()];
  const moved = order.splice(Math.floor(count / 3), 10);
  return { program: next, order: [...order, ...moved] };
}

module.exports = { program, thin, universal, nextRelease };
