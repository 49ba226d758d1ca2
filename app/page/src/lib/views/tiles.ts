import type { IconName } from '$lib/components/Icon.svelte';
import type { TranslationKey, View } from './foundation';

export type Tone = 'indigo' | 'amber' | 'sky' | 'purple' | 'rose' | 'teal';

export interface MenuTile {
	view: Exclude<View, 'menu'>;
	section: TranslationKey;
	tone: Tone;
	needsCard: boolean;
	icon: IconName;
}

export const menuTiles: readonly MenuTile[] = [
	{ view: 'request', section: 'menu.section.newRequest', tone: 'indigo', needsCard: true, icon: 'filePlus' },
	{ view: 'complete', section: 'menu.section.newRequest', tone: 'amber', needsCard: false, icon: 'clock' },
	{ view: 'renew', section: 'menu.section.renewal', tone: 'sky', needsCard: true, icon: 'refresh' },
	{ view: 'activate', section: 'menu.section.renewal', tone: 'purple', needsCard: false, icon: 'key' },
	{ view: 'certificates', section: 'menu.section.revocation', tone: 'rose', needsCard: true, icon: 'ban' },
	{ view: 'status', section: 'menu.section.myCertificate', tone: 'teal', needsCard: false, icon: 'shieldCheck' }
];

export function tileFor(view: View): MenuTile | undefined {
	return menuTiles.find((t) => t.view === view);
}
