#!/usr/bin/env node
'use strict';
// corvantis-release: the release machine's side of the signed update feed.
//   keygen KEYFILE
//   publish --key KEYFILE --app NEW.app --version V --out DIR [--previous OLD.app]...
//           [--channel C] [--rollout-days N] [--critical] [--expires-days N] [--requirement TEXT]
//           [--minimum-version V] [--notes TEXT]
//   resign --key KEYFILE DIR [--expires-days N]
//   verify --public-key KEY DIR
// Exit status 0 done, 1 refused or failed (one line on standard error
// naming the file and the rule), 2 a wrong command line.
const path = require('node:path');
const { parseArgs } = require('node:util');
const { generateKeyFile } = require('./signing.js');
const { publish, resign, verify } = require('./publish.js');

const USAGE = `usage: corvantis-release keygen KEYFILE
       corvantis-release publish --key KEYFILE --app NEW.app --version V --out DIR [--previous OLD.app]...
                 [--channel C] [--rollout-days N] [--critical] [--expires-days N] [--requirement TEXT]
                 [--minimum-version V] [--notes TEXT]
       corvantis-release resign --key KEYFILE DIR [--expires-days N]
       corvantis-release verify --public-key KEY DIR
`;
const DEFAULT_EXPIRES_DAYS = 30;

class UsageError extends Error {}

function number(text, name, { integer = false } = {}) {
  if (text === undefined) return undefined;
  const value = Number(text);
  if (!Number.isFinite(value) || value <= 0 || (integer && !Number.isInteger(value))) throw new UsageError(`--${name} must be a positive number`);
  return value;
}

function required(values, name) {
  if (values[name] === undefined) throw new UsageError(`--${name} is required`);
  return values[name];
}

function parse(args, options, positionals) {
  let parsed;
  try {
    parsed = parseArgs({ args, options, allowPositionals: true, strict: true });
  } catch (error) {
    throw new UsageError(error.message);
  }
  if (parsed.positionals.length !== positionals) throw new UsageError(`${positionals} path${positionals === 1 ? '' : 's'} expected`);
  return parsed;
}

async function keygenCommand(args) {
  const { positionals } = parse(args, {}, 1);
  console.log(generateKeyFile(positionals[0]));
}

async function publishCommand(args) {
  const { values } = parse(args, {
    key: { type: 'string' }, app: { type: 'string' }, version: { type: 'string' }, out: { type: 'string' },
    previous: { type: 'string', multiple: true }, channel: { type: 'string' }, 'rollout-days': { type: 'string' },
    critical: { type: 'boolean' }, 'expires-days': { type: 'string' }, requirement: { type: 'string' },
    'minimum-version': { type: 'string' }, notes: { type: 'string' },
  }, 0);
  const payload = await publish({
    key: required(values, 'key'), app: required(values, 'app'), version: required(values, 'version'),
    out: path.resolve(required(values, 'out')), previous: values.previous ?? [], channel: values.channel ?? 'stable',
    rolloutDays: number(values['rollout-days'], 'rollout-days'), critical: values.critical === true,
    expiresDays: number(values['expires-days'], 'expires-days') ?? DEFAULT_EXPIRES_DAYS,
    requirement: values.requirement, minimumVersion: values['minimum-version'], notes: values.notes,
  });
  console.log(`serial ${payload.serial}`);
}

async function resignCommand(args) {
  const { values, positionals } = parse(args, { key: { type: 'string' }, 'expires-days': { type: 'string' } }, 1);
  const payload = resign({ key: required(values, 'key'), dir: path.resolve(positionals[0]),
    expiresDays: number(values['expires-days'], 'expires-days') ?? DEFAULT_EXPIRES_DAYS });
  console.log(`serial ${payload.serial}, expires ${payload.expires}`);
}

async function verifyCommand(args) {
  const { values, positionals } = parse(args, { 'public-key': { type: 'string', multiple: true } }, 1);
  const { payload, problems } = await verify({ publicKeys: required(values, 'public-key'), dir: path.resolve(positionals[0]) });
  if (problems.length > 0) throw new Error(problems.join('\n'));
  console.log(`serial ${payload.serial}: ${payload.releases.length} release(s), every file whole`);
}

const COMMANDS = { keygen: keygenCommand, publish: publishCommand, resign: resignCommand, verify: verifyCommand };

async function main(argv) {
  const command = COMMANDS[argv[0]];
  if (argv[0] === '--help') {
    process.stdout.write(USAGE);
    return 0;
  }
  try {
    if (command === undefined) throw new UsageError(argv[0] === undefined ? 'a command is required' : `unknown command ${argv[0]}`);
    await command(argv.slice(1));
    return 0;
  } catch (error) {
    process.stderr.write(`corvantis-release: ${error.message}\n`);
    if (error instanceof UsageError) {
      process.stderr.write(USAGE);
      return 2;
    }
    return 1;
  }
}

main(process.argv.slice(2)).then((status) => {
  process.exitCode = status;
});
