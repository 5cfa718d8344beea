// Reads "constraint<TAB>version" lines and prints, per line, what the Go
// semver package decides, in the format of semver_eval.
package main

import (
	"bufio"
	"fmt"
	"os"
	"strings"

	"github.com/Masterminds/semver"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		parts := strings.SplitN(in.Text(), "\t", 2)
		c, err := semver.NewConstraint(parts[0])
		if err != nil {
			fmt.Fprintf(out, "constraint error: %s\n", strings.ToLower(err.Error()))
			continue
		}
		v, err := semver.NewVersion(parts[1])
		if err != nil {
			fmt.Fprintf(out, "version error: %s\n", strings.ToLower(err.Error()))
			continue
		}
		fmt.Fprintf(out, "%t %s\n", c.Check(v), v.String())
	}
}
