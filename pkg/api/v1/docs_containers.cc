// Documentation texts of the container records: the container, its ports,
// environment, mounts, probes, hooks, security settings and status.
#include "pkg/api/v1/docs_table.h"

namespace unicorv::pkg::api::v1::docs_internal {
namespace {

// clang-format off
constexpr DocRow kContainerRows[] = {
    {"Container", "", "One container of a pod: the image to run, how to start it, and what it needs from the node."},
    {"Container", "name", "The container's name, a DNS label unique among the pod's containers and init containers; it cannot be changed."},
    {"Container", "image", "The image to run, as the container runtime names it (repository, then an optional tag or digest)."},
    {"Container", "command", "The program to run and its first arguments, replacing the image's entry point; when empty, the image's entry point is used. $(NAME) is replaced by the value of the container's variable NAME, and $$(NAME) stays as the text $(NAME)."},
    {"Container", "args", "The arguments given to the program, replacing the image's own arguments; the same $(NAME) expansion applies as for the command."},
    {"Container", "workingDir", "The directory the program starts in; the image's own working directory when empty."},
    {"Container", "ports", "The ports the container listens on. Listing them is informative, except for host ports, which the node opens for the container; a port the container listens on without being listed is still reachable from the pod network."},
    {"Container", "envFrom", "Sources whose every entry becomes an environment variable of the container; on a clash a later source wins, and a variable of env wins over all of them."},
    {"Container", "env", "The environment variables of the container, set in addition to those of envFrom."},
    {"Container", "resources", "The compute resources the container asks for and the most it may use."},
    {"Container", "volumeMounts", "Where the pod's volumes appear inside this container."},
    {"Container", "livenessProbe", "A check the node agent runs from time to time; when it fails often enough in a row, the container is killed and then restarted as the restart policy says."},
    {"Container", "readinessProbe", "A check the node agent runs from time to time; while it fails, the pod is not ready and is left out of the endpoints of its services."},
    {"Container", "lifecycle", "Actions the node agent runs right after the container starts and right before it is stopped."},
    {"Container", "terminationMessagePath", "The file inside the container whose content, when the container ends, becomes the message of its terminated state; \"/dev/termination-log\" when empty. It cannot be changed."},
    {"Container", "terminationMessagePolicy", "Where the termination message comes from: \"File\" reads only the message file; \"FallbackToLogsOnError\" uses the end of the container's log when the file is empty and the container failed. \"File\" when empty."},
    {"Container", "imagePullPolicy", "When the image is pulled: \"Always\", \"Never\" or \"IfNotPresent\" (only when the node does not have it). When empty: \"Always\" for an image without a tag or with the tag \"latest\", else \"IfNotPresent\"."},
    {"Container", "securityContext", "Security settings of this container; they take precedence over those of the pod."},
    {"Container", "stdin", "Keep a standard input stream open for the container, so that it can be attached to; without it, reads from standard input see end of file."},
    {"Container", "stdinOnce", "Close the standard input stream after the first attached client goes away, so the container sees end of file then; the stream is not opened again until the container restarts."},
    {"Container", "tty", "Give the container a terminal; stdin should be set too."},

    {"ContainerPort", "", "One network port of a container."},
    {"ContainerPort", "name", "A name for the port, unique in the container, that services can refer to: at most 15 lower-case letters, digits and hyphens, with at least one letter."},
    {"ContainerPort", "hostPort", "The port of the node forwarded to this port; 0 for none. Two containers of a pod may not claim the same host port, and with the host network it equals the container port (which it defaults to there)."},
    {"ContainerPort", "containerPort", "The port number inside the pod's network, from 1 to 65535."},
    {"ContainerPort", "protocol", "\"TCP\" or \"UDP\"; \"TCP\" when empty."},
    {"ContainerPort", "hostIP", "The address of the node the host port is opened on."},

    {"EnvVar", "", "One environment variable of a container."},
    {"EnvVar", "name", "The variable's name, a C identifier."},
    {"EnvVar", "value", "The variable's value. $(NAME) is replaced by the value of a variable set before this one (by envFrom or earlier in the list) or of a service variable; an unknown reference stays as written, and $$(NAME) gives the text $(NAME). Empty when unset."},
    {"EnvVar", "valueFrom", "Where the value comes from instead; set only when value is empty."},

    {"EnvVarSource", "", "The origin of an environment variable's value: exactly one of the members is set."},
    {"EnvVarSource", "fieldRef", "A field of the pod: \"metadata.name\", \"metadata.namespace\", \"spec.nodeName\", \"spec.serviceAccountName\", \"status.hostIP\" or \"status.podIP\"."},
    {"EnvVarSource", "resourceFieldRef", "A limit or request of a container: \"limits.cpu\", \"limits.memory\", \"requests.cpu\" or \"requests.memory\"."},
    {"EnvVarSource", "configMapKeyRef", "One entry of a config map of the pod's namespace."},
    {"EnvVarSource", "secretKeyRef", "One entry of a secret of the pod's namespace."},

    {"ConfigMapKeySelector", "", "Selects one entry of a config map."},
    {"ConfigMapKeySelector", "key", "The key of the entry."},
    {"ConfigMapKeySelector", "optional", "Whether the container may start when the config map or the key is missing; the variable is then left out."},

    {"SecretKeySelector", "", "Selects one entry of a secret."},
    {"SecretKeySelector", "key", "The key of the entry; it must be a valid secret key."},
    {"SecretKeySelector", "optional", "Whether the container may start when the secret or the key is missing; the variable is then left out."},

    {"EnvFromSource", "", "A set of environment variables taken whole from a config map or a secret: exactly one of the two is set."},
    {"EnvFromSource", "prefix", "A text put in front of every key to make the variable's name; the result must be a C identifier."},
    {"EnvFromSource", "configMapRef", "The config map whose entries become variables."},
    {"EnvFromSource", "secretRef", "The secret whose entries become variables."},

    {"ConfigMapEnvSource", "", "A config map whose entries all become environment variables; keys that do not make valid variable names are left out."},
    {"ConfigMapEnvSource", "optional", "Whether the container may start when the config map is missing."},

    {"SecretEnvSource", "", "A secret whose entries all become environment variables; keys that do not make valid variable names are left out."},
    {"SecretEnvSource", "optional", "Whether the container may start when the secret is missing."},

    {"ResourceRequirements", "", "The compute resources of a container: what it asks for and the most it may use."},
    {"ResourceRequirements", "limits", "The most of each resource the container may use; the node agent enforces them through the container runtime."},
    {"ResourceRequirements", "requests", "The amount of each resource the container needs, which the scheduler reserves on the node; it may not exceed the limit. A resource with a limit and no request gets the limit as its request."},

    {"VolumeMount", "", "Where one of the pod's volumes appears in a container."},
    {"VolumeMount", "name", "The name of a volume of the pod."},
    {"VolumeMount", "readOnly", "Mount the volume read-only; read-write when false."},
    {"VolumeMount", "mountPath", "The path in the container where the volume appears, unique among the container's mounts."},
    {"VolumeMount", "subPath", "A path inside the volume to mount instead of its root; it may not be absolute nor hold \"..\" as a path element. The volume's root when empty."},

    {"Probe", "", "A check that the node agent runs against a container, with its timing and the number of results that change the verdict. Exactly one handler is set."},
    {"Probe", "initialDelaySeconds", "Seconds after the container starts before the first check."},
    {"Probe", "timeoutSeconds", "Seconds after which a check that has not answered counts as failed; 1 when unset."},
    {"Probe", "periodSeconds", "Seconds between two checks; 10 when unset."},
    {"Probe", "successThreshold", "Successes in a row after a failure before the check counts as passing again; 1 when unset, and always 1 for a liveness probe."},
    {"Probe", "failureThreshold", "Failures in a row after a success before the check counts as failing; 3 when unset."},

    {"Handler", "", "One action run against a container: exactly one of the members is set."},
    {"Handler", "exec", "Run a command inside the container."},
    {"Handler", "httpGet", "Send an HTTP GET request to the container."},
    {"Handler", "tcpSocket", "Open a TCP connection to the container; probes support it, lifecycle hooks do not."},

    {"ExecAction", "", "A command run inside the container."},
    {"ExecAction", "command", "The program and its arguments. It is run directly, not through a shell, with the container's root as its root and the container's working directory; exit status 0 counts as success, any other as failure."},

    {"HTTPGetAction", "", "An HTTP GET request sent to a container; a status from 200 up to, but not including, 400 counts as success."},
    {"HTTPGetAction", "path", "The path to request; \"/\" when empty."},
    {"HTTPGetAction", "port", "The port to connect to, by number (1 to 65535) or by the name of one of the container's ports."},
    {"HTTPGetAction", "host", "The host to connect to; the pod's IP address when empty. A \"Host\" header in httpHeaders is the better way to name a virtual host."},
    {"HTTPGetAction", "scheme", "\"HTTP\" or \"HTTPS\"; \"HTTP\" when empty."},
    {"HTTPGetAction", "httpHeaders", "Extra headers sent with the request; repeated names are allowed."},

    {"HTTPHeader", "", "One header of an HTTP request."},
    {"HTTPHeader", "name", "The header's name."},
    {"HTTPHeader", "value", "The header's value."},

    {"TCPSocketAction", "", "A TCP connection opened to a container; it succeeds when the connection is accepted."},
    {"TCPSocketAction", "port", "The port to connect to, by number (1 to 65535) or by the name of one of the container's ports."},
    {"TCPSocketAction", "host", "The host to connect to; the pod's IP address when empty."},

    {"Lifecycle", "", "Actions the node agent runs when a container starts and before it stops; the container's start or stop waits for them."},
    {"Lifecycle", "postStart", "Run right after the container is created. When it fails, the container is killed and then restarted as the restart policy says."},
    {"Lifecycle", "preStop", "Run right before the container is stopped on purpose (deletion, a failed liveness probe, and so on), within the termination grace period; the container is stopped whatever its result."},

    {"Capabilities", "", "Linux capabilities to add to or take from a container's default set."},
    {"Capabilities", "add", "Capabilities to add."},
    {"Capabilities", "drop", "Capabilities to remove."},

    {"SELinuxOptions", "", "The SELinux label given to a container."},
    {"SELinuxOptions", "user", "The SELinux user of the label."},
    {"SELinuxOptions", "role", "The SELinux role of the label."},
    {"SELinuxOptions", "type", "The SELinux type of the label."},
    {"SELinuxOptions", "level", "The SELinux level of the label."},

    {"SecurityContext", "", "Security settings of one container; where the pod's security context sets the same thing, these win."},
    {"SecurityContext", "capabilities", "Capabilities to add to and drop from the runtime's default set."},
    {"SecurityContext", "privileged", "Run the container privileged, with nearly the rights of a process of the node itself; refused unless the cluster allows privileged containers. False when unset."},
    {"SecurityContext", "seLinuxOptions", "The SELinux label of the container; the runtime picks one when unset."},
    {"SecurityContext", "runAsUser", "The user ID the container's processes run as, 0 or more; the image's user when unset."},
    {"SecurityContext", "runAsNonRoot", "Require the container to run as a user other than root: the node agent checks the user before starting the container and refuses to start it as user 0."},
    {"SecurityContext", "readOnlyRootFilesystem", "Make the container's own root file system read-only. False when unset."},

    {"ContainerState", "", "The state of a container: at most one of the members is set, and none means waiting."},
    {"ContainerState", "waiting", "The container has not started yet, or is waiting to start again."},
    {"ContainerState", "running", "The container is running."},
    {"ContainerState", "terminated", "The container has ended."},

    {"ContainerStateWaiting", "", "A container that is not running yet."},
    {"ContainerStateWaiting", "reason", "A short reason in one word, such as \"ContainerCreating\", \"ErrImagePull\" or \"CrashLoopBackOff\"."},
    {"ContainerStateWaiting", "message", "Details of why the container is waiting, for people."},

    {"ContainerStateRunning", "", "A running container."},
    {"ContainerStateRunning", "startedAt", "When the container was last started."},

    {"ContainerStateTerminated", "", "A container that has ended."},
    {"ContainerStateTerminated", "exitCode", "The exit status of the container's last run."},
    {"ContainerStateTerminated", "signal", "The signal that ended the container, 0 when none."},
    {"ContainerStateTerminated", "reason", "A short reason in one word, such as \"Completed\", \"Error\" or \"OOMKilled\"."},
    {"ContainerStateTerminated", "message", "Details of how the container ended; the termination message when the container wrote one."},
    {"ContainerStateTerminated", "startedAt", "When the container's last run started."},
    {"ContainerStateTerminated", "finishedAt", "When the container's last run ended."},
    {"ContainerStateTerminated", "containerID", "The runtime's identifier of the container, as \"<runtime>://<id>\"."},

    {"ContainerStatus", "", "What the node agent last saw of one container of the pod."},
    {"ContainerStatus", "name", "The container's name, as in the pod spec."},
    {"ContainerStatus", "state", "The container's current state."},
    {"ContainerStatus", "lastState", "How the container's previous run ended, when it has been restarted."},
    {"ContainerStatus", "ready", "Whether the container passes its readiness probe; true for a running container that has none."},
    {"ContainerStatus", "restartCount", "How many times the container has been restarted."},
    {"ContainerStatus", "image", "The image the container runs."},
    {"ContainerStatus", "imageID", "The identifier of that image, as the runtime reports it."},
    {"ContainerStatus", "containerID", "The runtime's identifier of the container, as \"<runtime>://<id>\"."},
};
// clang-format on

}  // namespace

std::span<const DocRow> ContainerDocs() { return kContainerRows; }

}  // namespace unicorv::pkg::api::v1::docs_internal
