#!/usr/bin/env bash
# The example rules and scrape config as Prometheus reads them:
#   rules_check.sh check SOURCE_DIR   promtool check rules / check config
#   rules_check.sh test SOURCE_DIR    promtool test rules on tests/prometheus/rules_test.yml
set -euo pipefail
mode=$1
src=$2
if ! command -v promtool >/dev/null; then
  echo "promtool not found (Debian: prometheus; scripts/setup.sh prometheus); skipping"
  exit 77
fi
examples=$src/examples/prometheus

case $mode in
  check)
    promtool check rules "$examples/rules.yml"
    # The snippet is a scrape_configs list: check it as a whole config that
    # also loads the rules, as the README suggests.
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    {
      cat "$examples/scrape_config.yml"
      printf 'rule_files:\n  - "%s"\n' "$examples/rules.yml"
    } >"$work/prometheus.yml"
    promtool check config "$work/prometheus.yml"
    ;;
  test)
    promtool test rules "$src/tests/prometheus/rules_test.yml"
    ;;
  *)
    echo "usage: $0 check|test SOURCE_DIR" >&2
    exit 2
    ;;
esac
