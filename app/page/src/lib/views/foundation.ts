// The page foundations as the views use them: one place that names what they rely on.
import type { TranslationKey } from '$lib/i18n';
import { translate as translateKey, type Placeholders } from '$lib/locale.svelte';

export { languages, currentLocale, setLocale } from '$lib/locale.svelte';
export {
	describeError,
	errorLabels,
	clientMessage,
	isPageCheck,
	messageText,
	labelText,
	progressLabels,
	pendingReasonLabels,
	warningLabels,
	certStatusLabels,
	etkStatusLabels,
	revokeReasons,
	type MessageDescriptor,
	type Label
} from '$lib/messages';
export { formatDate, fileBaseName, environmentName } from '$lib/format';
export { renewalOf, type Renewal } from '$lib/renewal';
export { checkKeystoreOpen, checkCurrentP12, checkP12Chosen } from '$lib/validation';
export { usePageState } from '$lib/context';
export { idleOperation, idleResultEtk } from '$lib/state.svelte';
export type { PageState, View } from '$lib/state.svelte';
export type { TranslationKey } from '$lib/i18n';
export type { CertificateInfo, KeystoreInfo, PendingRequest, RequestOutcome, IssuedCertificate, Environment } from '$lib/types';

/** `translate` for keys the views compose from a tile's view name ("menu." + view + ".title"). */
export function translate(key: TranslationKey | `menu.${string}`, vars: Placeholders = {}, fallback = ''): string {
	return translateKey(key as TranslationKey, vars, fallback);
}
