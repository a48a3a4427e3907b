# Sourced by the benchmarks that put ssh -D beside VYR: keys and a config for a throwaway sshd.
# ssh_setup DIR PORT [LINE...]: writes DIR/key (the client's), DIR/hostkey and DIR/sshd_config for
# an sshd on PORT that lets only that key in as root; each LINE is added to the config as it is.
ssh_setup() {
  local dir=$1 port=$2; shift 2
  ssh-keygen -q -t ed25519 -N '' -f "$dir/key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/hostkey"
  mkdir -p /run/sshd
  {
    echo "Port $port"
    echo "HostKey $dir/hostkey"
    echo "AuthorizedKeysFile $dir/key.pub"
    echo "PermitRootLogin prohibit-password"
    echo "PasswordAuthentication no"
    echo "PidFile $dir/sshd.pid"
    echo "StrictModes no"
    printf '%s\n' "$@"
  } >"$dir/sshd_config"
}
