// Independent shortest round-trip digits for doubles: V8's Number formatting.
// Input: {"bits": ["<16 hex digits of an IEEE-754 double>", ...]}.
// Output: {"texts": [...]} with each value written as
// d.ddde±XX when its decimal exponent is < -4 or >= 6, else in plain notation.
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const view = new DataView(new ArrayBuffer(8));
function plain(x) {
  if (Number.isNaN(x)) return 'NaN';
  if (x === Infinity) return '+Inf';
  if (x === -Infinity) return '-Inf';
  if (x === 0) return Object.is(x, -0) ? '-0' : '0';
  const e = x.toExponential(); // shortest digits, e.g. "-1.5e-7"
  const [mant, expText] = e.split('e');
  const exp = parseInt(expText, 10);
  const neg = mant.startsWith('-');
  const digits = mant.replace('-', '').replace('.', '');
  let out;
  if (exp < -4 || exp >= 6) {
    const abs = Math.abs(exp);
    out = digits[0] + (digits.length > 1 ? '.' + digits.slice(1) : '') + 'e' +
        (exp < 0 ? '-' : '+') + (abs < 10 ? '0' : '') + abs;
  } else if (exp < 0) {
    out = '0.' + '0'.repeat(-exp - 1) + digits;
  } else if (digits.length <= exp + 1) {
    out = digits + '0'.repeat(exp + 1 - digits.length);
  } else {
    out = digits.slice(0, exp + 1) + '.' + digits.slice(exp + 1);
  }
  return (neg ? '-' : '') + out;
}
const texts = input.bits.map((b) => {
  view.setBigUint64(0, BigInt('0x' + b));
  return plain(view.getFloat64(0));
});
process.stdout.write(JSON.stringify({ texts }));
