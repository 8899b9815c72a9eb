// Independent answers for the ABI codec, from ethers' Interface.
// Input: {"abi": "<ABI JSON text>", "ops": [...]}; output: one answer per op.
// Values travel as JSON by their ABI type: address as lowercase hex, uint<N>
// as a decimal string, bool as a boolean, bytes<N> and bytes as hex, string
// as a string.
const { ethers } = require('ethers');
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const iface = new ethers.Interface(input.abi);

function toJson(param, v) {
  if (param.type === 'address') return v.toLowerCase();
  if (param.type.startsWith('uint')) return v.toString();
  if (param.type.startsWith('bytes')) return ethers.hexlify(v);
  return v;
}

const valuesOf = (params, result) => params.map((p, i) => toJson(p, result[i]));

function answer(op) {
  switch (op.op) {
    case 'fragments':
      return iface.fragments
        .filter((f) => f.type === 'function' || f.type === 'event')
        .map((f) => ({
          kind: f.type,
          name: f.name,
          signature: f.format('sighash'),
          hash: f.type === 'function' ? f.selector : f.topicHash,
        }));
    case 'encodeFunctionData':
      return { data: iface.encodeFunctionData(op.fn, op.values) };
    case 'decodeFunctionData': {
      const f = iface.getFunction(op.fn);
      return { values: valuesOf(f.inputs, iface.decodeFunctionData(f, op.data)) };
    }
    case 'encodeFunctionResult':
      return { data: iface.encodeFunctionResult(op.fn, op.values) };
    case 'decodeFunctionResult': {
      const f = iface.getFunction(op.fn);
      return { values: valuesOf(f.outputs, iface.decodeFunctionResult(f, op.data)) };
    }
    case 'encodeEventLog': {
      const log = iface.encodeEventLog(op.event, op.values);
      return { topics: log.topics, data: log.data };
    }
    case 'parseLog': {
      const parsed = iface.parseLog({ topics: op.topics, data: op.data });
      if (!parsed) return { error: 'no event matches' };
      return { name: parsed.name, values: valuesOf(parsed.fragment.inputs, parsed.args) };
    }
    default:
      throw new Error(`unknown op ${op.op}`);
  }
}

const out = input.ops.map((op) => {
  try {
    return answer(op);
  } catch (e) {
    return { error: e.shortMessage || e.message };
  }
});
process.stdout.write(JSON.stringify(out));
