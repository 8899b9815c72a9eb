# Reads a text exposition on standard input with the prometheus_client
# parser and prints one line per sample: the family's type, the sample's
# name, its value as "%.17g" and its labels sorted by name, each as
# name=hex of the UTF-8 value, separated by tabs.
# Exit status 3 when the module is missing, 1 when the parser refuses.
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("prometheus_client is not installed", file=sys.stderr)
    sys.exit(3)

text = sys.stdin.read()
try:
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            labels = ["%s=%s" % (k, s.labels[k].encode().hex()) for k in sorted(s.labels)]
            print("\t".join([family.type, s.name, "%.17g" % float(s.value)] + labels))
except Exception as e:  # the parser raises ValueError and others
    print("parse error: %s" % e, file=sys.stderr)
    sys.exit(1)
